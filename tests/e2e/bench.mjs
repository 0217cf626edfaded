// Start-up, memory and bridge throughput of the real window.
//
//   xvfb-run -a node tests/e2e/bench.mjs BUILD_DIR      (after npm ci in tests/e2e)
//
// Reports: time from process start to the first "bootstrap" answered in the page; resident
// memory one minute after start (the program alone and with the engine's helper processes);
// the time for a 32 MiB argument text to travel from the page to the service.
import fs from 'node:fs';
import path from 'node:path';

if (!process.env.VELMO_BIN) {
  const build = process.argv[2] || path.join(path.dirname(new URL(import.meta.url).pathname), '../../build');
  process.env.VELMO_BIN = path.resolve(build, 'src/app/velmo');
}
const { launch, waitFor } = await import('./lib/velmo.mjs');

function kib(pid, field, file = 'status') {
  try {
    const m = fs.readFileSync(`/proc/${pid}/${file}`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function descendants(root) {
  const parent = new Map();
  for (const p of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try { parent.set(Number(p), Number(fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1])); } catch {}
  }
  const out = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of parent) if (out.includes(pp) && !out.includes(p)) { out.push(p); grew = true; }
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await launch();
try {
  // Start-up: poll the debugging port until the page answers a bootstrap of our own.
  await app.connect();
  const reply = await app.call('bootstrap');
  const firstBootstrapMs = performance.now() - app.startedAt;
  if (!reply.ok) throw new Error('bootstrap failed');

  // 32 MiB from the page to the service: bootstrap ignores its argument, so the round trip is
  // the way in plus a small reply.
  const runs = await app.page.evaluate(async () => {
    const text = JSON.stringify({ data: 'QUJD'.repeat((32 << 20) / 4) }).slice(0, 32 << 20);
    const once = (id) => new Promise((resolve) => {
      const page = window.__velmoEvent;
      const t0 = performance.now();
      window.__velmoEvent = function (name, payload) {
        if (name === 'rpc' && payload.id === id) {
          window.__velmoEvent = page;
          resolve(performance.now() - t0);
          return;
        }
        return page.apply(this, arguments);
      };
      window.velmoDispatch('bootstrap', text, id);
    });
    const out = [];
    for (let i = 0; i < 5; i++) out.push(await once(990000 + i));
    return out;
  });
  const small = await app.page.evaluate(async () => {
    const t0 = performance.now();
    await window.velmoCall('bootstrap', '{}');
    return performance.now() - t0;
  });

  const minute = app.startedAt + 60000;
  await waitFor(() => performance.now() >= minute, { timeout: 70000, interval: 500, what: 'one minute' });
  const pids = descendants(app.pid);
  const mainRss = kib(app.pid, 'VmRSS');
  const totalRss = pids.reduce((s, p) => s + kib(p, 'VmRSS'), 0);
  const totalPss = pids.reduce((s, p) => s + kib(p, 'Pss', 'smaps_rollup'), 0);

  const result = {
    start_to_first_bootstrap_ms: Math.round(firstBootstrapMs),
    rss_after_1min_main_mib: +(mainRss / 1024).toFixed(1),
    rss_after_1min_with_helpers_mib: +(totalRss / 1024).toFixed(1),
    pss_after_1min_with_helpers_mib: +(totalPss / 1024).toFixed(1),
    helper_processes: pids.length - 1,
    bootstrap_round_trip_ms: +small.toFixed(1),
    arg_32mib_page_to_service_ms_median: Math.round(median(runs)),
    arg_32mib_runs_ms: runs.map(Math.round),
  };
  console.log(JSON.stringify(result, null, 2));
} finally {
  await app.dispose();
}
