// The model request road in process: the gateway's Handler for POST /v1/messages with the
// gateway bench's 2 KiB body (a tool schema, an e-mail, one sk- key), masking and guard at
// their defaults, without the HTTP server. Two upstreams:
// - BM_RoadLoopbackVendor: the fake HTTPS vendor on loopback through the pooled transport;
// - BM_RoadCannedAnswer: a transport that answers from memory (the road's own work only).
// Both answer a 1 KiB JSON with usage. Times are the process's CPU per request, the audit
// writer's included (each timed run ends with DrainAudit).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "gateway/audit_queue.h"
#include "gateway/json_value.h"
#include "gateway/mask_rules.h"
#include "gateway/server.h"
#include "gateway/testing/fake_vendor.h"

namespace varnox::gateway {
namespace {

constexpr const char* kToken = "bench-machine-token-0123456789abcdef";

// The bench script's request body, byte for byte (Python's json.dumps).
std::string requestBody() {
  std::string head =
      R"({"model": "claude-bench", "max_tokens": 256, "tools": [{"name": "read_file", "description": "Read a file of )"
      R"(the workspace", "input_schema": {"type": "object", "properties": {"path": {"type": "string"}, "offset": )"
      R"({"type": "integer"}, "limit": {"type": "integer"}}, "required": ["path"]}}], "messages": [{"role": "user", )"
      R"("content": "mail alice.wong@example.com the key sk-proj-)" +
      std::string(48, 'a') + " ";
  std::string tail = R"("}]})";
  return head + std::string(2048 - head.size() - tail.size(), 'y') + tail;
}

// The bench upstream's answer: 1 KiB of compact JSON with usage.
std::string answerBody() {
  auto with = [](size_t pad) {
    return R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-bench","content":[{"type":"text","text":")" +
           std::string(pad, 'x') + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":120,"output_tokens":80}})";
  };
  return with(1024 - with(0).size());
}

class CannedTransport : public Transport {
 public:
  Result<UpstreamResponse> RoundTrip(UpstreamRequest& req) override {
    benchmark::DoNotOptimize(req.body.data());
    UpstreamResponse r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Content-Length", std::to_string(answer_.size()));
    r.body = std::make_unique<httpd::StringBody>(answer_);
    return r;
  }

 private:
  std::string answer_ = answerBody();
};

// A throwaway home with the gateway folder, the fake vendor and its CA.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/varnox-roadbench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string root = dir + "/.varnox";
    setenv("HOME", dir.c_str(), 1);
    setenv("VARNOX_ROOT", root.c_str(), 1);
    setenv("VARNOX_NO_KEYCHAIN", "1", 1);
    std::filesystem::create_directories(root + "/gateway");
    pki = std::make_unique<testing::TestPKI>(dir);
    auto leaf = pki->MakeLeaf("vendor", {"localhost"});
    vendor = std::make_unique<testing::FakeVendor>(
        testing::FakeVendor::Options{.cert = leaf.cert, .key = leaf.key, .log = false});
    vendor->Fallback(testing::Reply{.status = 200, .body = answerBody()});
    std::ofstream(root + "/gateway/allowed-hosts.txt") << "localhost\n";
    std::ofstream(root + "/gateway/upstreams.json") << R"({"anthropic": ")" << vendor->BaseURL() << "\"}\n";
    // Files older than the snapshot's 2 s settle time, as on a gateway that has been running.
    for (const char* f : {"allowed-hosts.txt", "upstreams.json"}) {
      auto path = root + "/gateway/" + f;
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(10));
    }
    (void)LoadUserMasks();
  }
  ~Fixture() {
    DrainAudit();
    vendor.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::unique_ptr<Server> gateway(bool canned) {
    Config cfg;
    cfg.Token = kToken;
    cfg.AuditPath = dir + "/gateway.jsonl";
    cfg.RootCAFile = pki->caFile();
    auto s = Server::New(std::move(cfg));
    if (!s) abort();
    if (canned) (*s)->SetTransport(std::make_shared<CannedTransport>());
    return std::move(*s);
  }

  std::string dir;
  std::unique_ptr<testing::TestPKI> pki;
  std::unique_ptr<testing::FakeVendor> vendor;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    // The fixture lives on (the audit writer and the vendor's threads still run at exit), but
    // its folder goes when the run ends.
    std::atexit([] {
      DrainAudit();
      std::error_code ec;
      std::filesystem::remove_all(fixture().dir, ec);
    });
    return made;
  }();
  return *f;
}

void runRoad(benchmark::State& state, bool canned) {
  auto gw = fixture().gateway(canned);
  auto h = gw->Handler();
  const std::string body = requestBody();
  httpd::Headers headers;
  headers.Set("Content-Type", "application/json");
  headers.Set("X-Api-Key", kToken);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = httpd::MakeRequest("POST", "/v1/messages", "127.0.0.1:9999", headers, body);
    httpd::Recorder rec;
    h(*r, rec);
    if (rec.status != 200) {
      state.SkipWithError(("status " + std::to_string(rec.status) + ": " + rec.body).c_str());
      break;
    }
    bytes += static_cast<int64_t>(rec.body.size());
  }
  DrainAudit();
  state.SetBytesProcessed(bytes);
}

void BM_RoadLoopbackVendor(benchmark::State& state) { runRoad(state, false); }
void BM_RoadCannedAnswer(benchmark::State& state) { runRoad(state, true); }

BENCHMARK(BM_RoadLoopbackVendor)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoadCannedAnswer)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
// Fixed counts, for counting instructions on a loaded machine: `perf stat -e instructions` of
// the 25000 run minus the 5000 run, over 20000, is the road's instructions per request.
BENCHMARK(BM_RoadCannedAnswer)->Name("BM_RoadCannedFixed/5000")->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoadCannedAnswer)->Name("BM_RoadCannedFixed/25000")->Iterations(25000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnox::gateway
