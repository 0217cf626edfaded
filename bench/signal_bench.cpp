// Signal engine: session setup, encryption and decryption per second, and the cost of one
// keys-file write as the number of stored sessions grows. Every change rewrites the whole keys
// file (flushed to disk), so these numbers include that write; rates are in wall-clock time.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/seal.h"
#include "signal/engine.h"

namespace {

using velmo::signal::Encrypted;
using velmo::signal::Engine;
using velmo::signal::PublicKeySet;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
    velmo::setSealOptions({velmo::KeyStore::File, path_ + "/datakey"});
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<Engine> open(const std::string& path) {
  auto e = velmo::signal::NewEngine(path);
  if (!e) std::abort();
  return std::move(*e);
}

// `from` starts a session with `to` (seen under `toDevice`) from a bundle without a one-time
// pre-key, so that any number of sessions can be set up from one engine.
void startSession(Engine& from, Engine& to, const std::string& toDevice) {
  PublicKeySet k = to.PublicKeys();
  auto r = from.ProcessBundle("user", toDevice, k.RegistrationID, std::nullopt, "", k.SignedPreKeyID,
                              k.SignedPreKeyPublic, k.SignedPreKeySignature, k.IdentityKey);
  if (!r) std::abort();
}

Encrypted encryptOrDie(Engine& e, const std::string& device, const std::string& text) {
  auto r = e.Encrypt("user", device, text);
  if (!r) std::abort();
  return *r;
}

void decryptOrDie(Engine& e, const std::string& device, const Encrypted& m) {
  auto r = e.Decrypt("user", device, m.Ciphertext, m.Type);
  if (!r) std::abort();
  benchmark::DoNotOptimize(r->data());
}

// A full round trip per peer, so that both sides hold sending and receiving chains.
void converse(Engine& a, Engine& b, const std::string& aDevice, const std::string& bDevice) {
  startSession(a, b, bDevice);
  decryptOrDie(b, aDevice, encryptOrDie(a, bDevice, "hello"));
  decryptOrDie(a, bDevice, encryptOrDie(b, aDevice, "hello back"));
}

const std::string kPayload(256, 'p');

// X3DH from a bundle, the first (pre-key) message and its decryption on the other side.
void BM_SessionSetup(benchmark::State& state) {
  TempDir dir;
  auto alice = open(dir.path() + "/alice.json");
  auto bob = open(dir.path() + "/bob.json");
  for (auto _ : state) {
    startSession(*alice, *bob, "bob");
    decryptOrDie(*bob, "alice", encryptOrDie(*alice, "bob", kPayload));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encrypt(benchmark::State& state) {
  TempDir dir;
  auto alice = open(dir.path() + "/alice.json");
  auto bob = open(dir.path() + "/bob.json");
  converse(*alice, *bob, "alice", "bob");
  for (auto _ : state) benchmark::DoNotOptimize(encryptOrDie(*alice, "bob", kPayload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Decrypt(benchmark::State& state) {
  TempDir dir;
  auto alice = open(dir.path() + "/alice.json");
  auto bob = open(dir.path() + "/bob.json");
  converse(*alice, *bob, "alice", "bob");
  std::vector<Encrypted> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 100; ++i) batch.push_back(encryptOrDie(*alice, "bob", kPayload));
      next = 0;
      state.ResumeTiming();
    }
    decryptOrDie(*bob, "alice", batch[next++]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One rewrite of the keys file (a change that adds nothing: zero new pre-keys) with
// `state.range(0)` peers' sessions stored, and one encryption to a peer at that size.
void BM_KeysFileWrite(benchmark::State& state) {
  TempDir dir;
  auto alice = open(dir.path() + "/alice.json");
  auto bob = open(dir.path() + "/bob.json");
  const int peers = static_cast<int>(state.range(0));
  for (int i = 0; i < peers; ++i)
    converse(*alice, *bob, "alice-" + std::to_string(i), "bob-" + std::to_string(i));
  for (auto _ : state) {
    auto r = alice->GenerateMorePreKeys(0);
    if (!r) std::abort();
  }
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir.path() + "/alice.json"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeysFileWrite)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EncryptWithPeers(benchmark::State& state) {
  TempDir dir;
  auto alice = open(dir.path() + "/alice.json");
  auto bob = open(dir.path() + "/bob.json");
  const int peers = static_cast<int>(state.range(0));
  for (int i = 0; i < peers; ++i)
    converse(*alice, *bob, "alice-" + std::to_string(i), "bob-" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(encryptOrDie(*alice, "bob-0", kPayload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptWithPeers)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
