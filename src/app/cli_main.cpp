// velmo-cli: the service without a window, for scripts, bots and tests.
//
//   velmo-cli                      one JSON request per input line, one JSON event per output line
//   velmo-cli call ACTION [ARGS]   one request; prints the reply's data, or the error (exit 1)
//   velmo-cli state                prints the state snapshot
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "core/service.h"

namespace {

using velmo::Json;

// The usage text goes to stderr. Exit status 2 marks a bad command line, as opposed to 1 for a
// failed run.
int usage() {
  std::fputs(
      "usage: velmo-cli [COMMAND]\n"
      "\n"
      "Without a command, reads one request per line from standard input,\n"
      "  {\"id\": 1, \"action\": \"bootstrap\", \"args\": {}}\n"
      "and writes every event of the service as one line on standard output,\n"
      "  {\"event\": \"rpc\", \"payload\": {...}}\n"
      "\n"
      "commands:\n"
      "  call ACTION [ARGS-JSON]  send one request and print the reply's data\n"
      "  state                    print the service's state snapshot as JSON\n"
      "\n"
      "The data directory is $VELMO_DATA, else ~/.config/Velmo.\n",
      stderr);
  return 2;
}

// On failure the creation error is printed to stderr and null is returned; every caller then exits
// with 1.
std::unique_ptr<velmo::core::Service> startService() {
  auto svc = velmo::core::Service::NewService();
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return nullptr;
  }
  return std::move(*svc);
}

int cmdState() {
  auto svc = startService();
  if (!svc) return 1;
  // The snapshot is encoded before Close and printed after it.
  std::string out = velmo::encodeJsonIndent(velmo::core::toJson(svc->GetState()));
  svc->Close();
  std::printf("%s\n", out.c_str());
  return 0;
}

// Sends one request with id 1 and blocks until the emitter delivers the rpc event carrying that
// id; all other events are ignored. The reply is handed over under a mutex and condition variable,
// so the emitter may call from any thread.
int cmdCall(const std::string& action, const std::string& args) {
  auto svc = startService();
  if (!svc) return 1;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> reply;
  svc->SetEmitter([&](const std::string& name, const std::string& payload) {
    if (name != "rpc") return;
    auto j = velmo::parseJson(payload);
    // Only an object payload whose id equals 1 counts. Unparsable payloads and replies to other
    // ids are skipped.
    if (!j || !j->is_object() || (*j)["id"] != 1) return;
    std::lock_guard lk(mu);
    reply = *j;
    cv.notify_all();
  });
  svc->Handle(action, args, 1);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reply.has_value(); });
  }
  svc->Close();
  // ok must be exactly true. A successful reply without "data" prints null, and a failed one
  // prints its "error" text, which is empty if absent, and exits 1.
  if ((*reply)["ok"] == true) {
    Json data = reply->contains("data") ? (*reply)["data"] : Json(nullptr);
    std::printf("%s\n", velmo::encodeJsonIndent(data).c_str());
    return 0;
  }
  std::string err = reply->value("error", std::string());
  std::fprintf(stderr, "%s\n", err.c_str());
  return 1;
}

// Each input line becomes one Handle call, and every event is written as one JSON line. pending
// holds the ids still waiting for a reply, so at end of input the function waits for all of them
// before Close.
int cmdServe() {
  auto svc = startService();
  if (!svc) return 1;
  std::mutex mu;  // serialises output lines and guards `pending`
  std::condition_variable cv;
  // This is a multiset because the same id may be sent twice: two requests with id 5 need two rpc
  // replies before pending is empty.
  std::multiset<int64_t> pending;
  svc->SetEmitter([&](const std::string& name, const std::string& payload) {
    auto j = velmo::parseJson(payload);
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = j ? *j : Json(nullptr);
    std::string text = velmo::encodeJson(line);
    // The lock is held across the whole write, so lines from different threads never interleave;
    // bad() takes the same lock for stderr.
    std::lock_guard lk(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // Only an rpc event with an integer id settles a request, and it removes one occurrence of
    // that id. An id not in pending changes nothing.
    if (name == "rpc" && j && j->is_object() && (*j)["id"].is_number_integer()) {
      auto it = pending.find((*j)["id"].get<int64_t>());
      if (it != pending.end()) pending.erase(it);
      cv.notify_all();
    }
  });
  std::string input;
  int lineNo = 0;
  while (std::getline(std::cin, input)) {
    ++lineNo;
    // Blank lines, meaning only spaces, tabs or CR, are skipped silently. lineNo still counts
    // them, so error messages match the input's own line numbers.
    if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto bad = [&](const std::string& why) {
      std::lock_guard lk(mu);
      std::fprintf(stderr, "velmo-cli: line %d: %s\n", lineNo, why.c_str());
      std::fflush(stderr);
    };
    auto req = velmo::parseJson(input);
    if (!req) {
      bad("not JSON: " + req.error().message());
      continue;
    }
    if (!req->is_object() || !req->contains("action") || !(*req)["action"].is_string()) {
      bad("expected {\"id\": N, \"action\": \"...\", \"args\": {...}}");
      continue;
    }
    // A missing id is treated as null and rejected, as is 1.5. For example, {"action":"x"} gets
    // "id must be a whole number".
    const Json& idv = req->contains("id") ? (*req)["id"] : Json(nullptr);
    if (!idv.is_number_integer()) {
      bad("\"id\" must be a whole number");
      continue;
    }
    // A string "args" is passed on as it stands, and a null or missing one becomes "{}". Any other
    // value is re-encoded, so {"args":{"q":"a"}} is passed as {"q":"a"}.
    std::string args = "{}";
    if (req->contains("args")) {
      const Json& a = (*req)["args"];
      if (a.is_string()) args = a.get<std::string>();
      else if (!a.is_null()) args = velmo::encodeJson(a);
    }
    int64_t id = idv.get<int64_t>();
    {
      // The id is recorded before Handle, so a reply that arrives at once still finds it.
      std::lock_guard lk(mu);
      pending.insert(id);
    }
    svc->Handle((*req)["action"].get<std::string>(), args, id);
  }
  {
    std::unique_lock lk(mu);
    // End of input was reached; Close waits until every request sent has had its reply.
    cv.wait(lk, [&] { return pending.empty(); });
  }
  svc->Close();
  return 0;
}

}  // namespace

// With no arguments the program serves. "state" is accepted only alone, and "call" takes an action
// plus optional args that default to "{}". Anything else prints usage and exits 2.
int main(int argc, char** argv) {
  if (argc < 2) return cmdServe();
  std::string cmd = argv[1];
  if (cmd == "state" && argc == 2) return cmdState();
  if (cmd == "call" && (argc == 3 || argc == 4)) return cmdCall(argv[2], argc == 4 ? argv[3] : "{}");
  return usage();
}
