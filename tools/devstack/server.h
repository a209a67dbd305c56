// The HTTP side of devstack: backend endpoints, Langfuse OTLP ingestion and
// the /_control/ interface, with scripted faults.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace devstack {

struct Options {
  int port = 0;
  std::string data_dir;
  std::string token;
  std::map<std::string, std::string> langfuse_keys;  // public -> secret
  std::string port_file;
};

// A scripted answer for requests whose path starts with `path_prefix`.
struct Fault {
  int64_t id = 0;
  std::string path_prefix;
  std::string method;  // empty: any
  int64_t count = 1;   // requests left; -1: until cleared
  int64_t hits = 0;
  int64_t delay_ms = 0;
  bool drop = false;
  bool hang = false;
  int64_t hang_ms = 60000;
  int status = 0;  // 0: answer normally (after any delay)
  json body;       // answer body with `status`
  int64_t cut_at = -1;  // >= 0: send the whole body's Content-Length, close after this many bytes
  bool lose_answer = false;  // handle the request (store it), then close without the answer
  bool conflict = false;     // a raw upload: 409 with the true stored offset, nothing stored
  double chance = 1;         // the share of matching requests it takes (the rest pass)
};

class Devstack {
 public:
  explicit Devstack(Options opts) : opts_(std::move(opts)) {}

  // Opens the store and binds 127.0.0.1:port. Empty on success, else the error.
  std::string Bind();
  int Port() const { return port_; }
  // Serves until Stop(). Blocks.
  void Serve();
  // Stops serving and ends every waiting hang or delay. Safe from any thread.
  void Stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleBackend(const httplib::Request& req, httplib::Response& res,
                     const std::vector<std::string>& seg);
  void handleRaw(const httplib::Request& req, httplib::Response& res,
                 const std::vector<std::string>& seg);
  void handleTraces(const httplib::Request& req, httplib::Response& res);
  void handleControl(const httplib::Request& req, httplib::Response& res);
  json selftest(const std::string& laptop);
  bool takeFault(const httplib::Request& req, Fault& out);
  // Sleeps up to `ms`; returns early (false) when reset or stopped.
  bool wait(int64_t ms);
  void logRequest(const httplib::Request& req, int status, const std::string& outcome);

  Options opts_;
  Store store_;
  httplib::Server svr_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t generation_ = 0;  // bumped by reset and stop to end waits
  bool stopping_ = false;
  std::vector<Fault> faults_;
  int64_t next_fault_ = 1;
  uint64_t rng_ = 0x9e3779b97f4a7c15ull;  // for `chance`
};

}  // namespace devstack
