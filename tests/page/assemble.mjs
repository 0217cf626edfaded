// Builds the single page the way the host does: each placeholder of
// index.html is replaced once, in order, by the wrapped file text.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../../src/ui');
export const livekitPath = path.join(uiDir, 'node_modules/livekit-client/dist/livekit-client.umd.js');

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT' && fallback !== undefined) return fallback;
    throw e;
  }
}

// Plain slicing, not String.replace: the inserted code contains "$&"-like
// sequences that replace() would expand.
export function replaceFirst(text, placeholder, insert) {
  const at = text.indexOf(placeholder);
  if (at < 0) return text;
  return text.slice(0, at) + insert + text.slice(at + placeholder.length);
}

export function assemble({ html, css, livekit, appjs }) {
  let page = html;
  page = replaceFirst(page, '<!--APP_CSS-->', '<style>\n' + css + '\n</style>');
  page = replaceFirst(page, '<!--LIVEKIT_JS-->', '<script>\n' + livekit + '\n</script>');
  page = replaceFirst(page, '<!--APP_JS-->', '<script>\n' + appjs + '\n</script>');
  return page;
}

export function assembleFromDir(dir = uiDir, { requireLivekit = true } = {}) {
  const html = readOr(path.join(dir, 'index.html'));
  const lk = path.join(dir, 'node_modules/livekit-client/dist/livekit-client.umd.js');
  if (requireLivekit && !fs.existsSync(lk)) {
    throw new Error(`missing ${lk}: run "npm ci" in ${dir} first`);
  }
  return assemble({
    html,
    css: readOr(path.join(dir, 'app.css'), ''),
    livekit: readOr(lk, ''),
    appjs: readOr(path.join(dir, 'app.js'), ''),
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2] || path.join(here, 'out/index.html');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, assembleFromDir());
  console.log(`assembled ${out}`);
}
