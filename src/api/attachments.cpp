// The two transfers that are not JSON: the multipart upload and the raw download.
#include "api/multipart.h"

#include "api/client.h"

namespace velmo::api {

// Builds the multipart request by hand instead of going through `do_`, which only sends JSON, but
// keeps the same common headers and the 8 MiB cap on both success and error answers.
Result<std::vector<Attachment>> Client::UploadAttachments(const Context& ctx,
                                                          const std::string& kind,
                                                          const std::vector<Bytes>& files,
                                                          const std::vector<std::string>& names,
                                                          const std::vector<std::string>& mimes) const {
  std::string boundary = newBoundary();
  auto req = newRequest("POST", "/attachments");
  if (!req) return fail(req.error());
  // The same boundary string must appear in the body and in the Content-Type header, or the server
  // cannot split the parts.
  req->body = uploadForm(boundary, kind, files, names, mimes);
  setHeader(req->headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
  headers(req->headers);
  req->maxBody = req->maxErrorBody = kMaxJSONBody;

  auto resp = send(ctx, *req);
  if (!resp) return fail(resp.error());
  // A failed body read is reported before the status is looked at, so a cut error answer surfaces
  // as the read error.
  if (resp->readError) return fail(*resp->readError);
  if (resp->status >= 400) return fail(parseError(resp->status, resp->body));
  // Unlike other answers, an empty body is an error here, and the decoder's own.
  std::vector<Attachment> out;
  auto j = parseJson(resp->body);
  if (!j) return fail(j.error());
  // The answer must be an object whose "attachments" field decodes into the list; any mismatch
  // returns the reader's error unwrapped.
  if (auto r = ObjectReader(*j, "uploadResult").get("attachments", out).result(); !r)
    return fail(r.error());
  return out;
}

Result<Bytes> Client::DownloadAttachment(const Context& ctx,
                                         const std::string& attachmentID) const {
  auto req = newRequest("GET", "/attachments/" + pathEscape(attachmentID));
  if (!req) return fail(req.error());
  headers(req->headers);
  setHeader(req->headers, "Accept", "application/octet-stream");
  // Blobs may reach 110 MiB, while an error answer is capped at 1 MiB.
  req->maxBody = kMaxDownload;
  req->maxErrorBody = kMaxDownloadErrorBody;

  auto resp = send(ctx, *req);
  if (!resp) return fail(resp.error());
  // Here the status is checked first, so an error answer is parsed from whatever body arrived even
  // when its read failed.
  if (resp->status >= 400) return fail(parseError(resp->status, resp->body));
  if (resp->readError) return fail(*resp->readError);
  return Bytes(resp->body.begin(), resp->body.end());
}

}  // namespace velmo::api
