// The HTTP client's event loop: one libcurl multi handle driven by one
// worker thread, which waits on the transfers' sockets with epoll and lets
// libcurl act on the ready ones only.
//
// The loop knows nothing of requests and responses: it runs jobs (a libcurl
// easy handle and what to do when libcurl is done with it) and tells each
// job how it ended. Every call on a Job is made on the worker thread, one at
// a time, with none of the loop's locks held.
//
// Threading: Submit and Cancel may be called from any thread; the
// destructor (from any thread but the worker) ends the jobs still running
// and joins the worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tavrin/base/error.h>
#include "curl_api.h"

namespace weather {

// Refused submissions, and jobs still running when the loop stops, end with
// this error.
extern const tavrin::base::Error ErrClientClosed;  // "http client closed"

class EventLoop {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    // The easy handle the loop adds to its multi handle; fixed while the
    // job runs.
    virtual CURL* Handle() const = 0;
    // libcurl finished the handle's transfer with code, and the handle is
    // out of the multi handle again. Returning true runs the handle once
    // more (the job has set it up for its next hop).
    virtual bool Finished(CURLcode code) = 0;
    // The job ended without libcurl finishing it: cancelled when reason is
    // nil, otherwise refused or stopped (ErrClientClosed, or a handle that
    // cannot be added).
    virtual void Stopped(tavrin::base::Error reason) = 0;
  };

  // Start sets up the multi handle (keeping at most max_idle connections
  // for reuse), the TLS session cache shared by its transfers, epoll and
  // the worker thread.
  static tavrin::base::Result<std::unique_ptr<EventLoop>> Start(const CurlApi& curl, long max_idle);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const CurlApi& curl() const { return curl_; }
  // The share handle for CURLOPT_SHARE.
  CURLSH* share() const { return share_; }

  // Submit hands a job to the worker; false, and no call on the job, once
  // the loop is stopping.
  bool Submit(std::shared_ptr<Job> job);
  // Cancel ends a submitted job at once (Stopped with a nil reason); a job
  // that has ended already is left alone.
  void Cancel(std::shared_ptr<Job> job);

  // Jobs submitted and not yet ended: how busy the loop is.
  size_t Load() const { return load_.load(std::memory_order_relaxed); }

 private:
  struct Command {
    std::shared_ptr<Job> job;
    bool cancel;
  };

  explicit EventLoop(const CurlApi& curl) : curl_(curl) {}
  tavrin::base::Error Init(long max_idle);
  // A job ended: it is no longer counted in Load.
  void Ended() { load_.fetch_sub(1, std::memory_order_relaxed); }
  void Enqueue(Command command);
  void Wake();
  void Run();
  void Apply(Command& command, bool stopping);
  void Add(std::shared_ptr<Job> job);
  void DrainMessages();
  void Done(CURL* easy, CURLcode code);

  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_user);
  static int OnTimer(CURLM* multi, long timeout_ms, void* user);
  static void Lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* user);
  static void Unlock(CURL* easy, curl_lock_data data, void* user);

  const CurlApi& curl_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: Submit and Cancel write to it to wake the worker
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_locks_;

  std::mutex mu_;  // guards queue_ and stopping_
  std::vector<Command> queue_;
  bool stopping_ = false;
  std::atomic<size_t> load_{0};

  // Worker thread only.
  std::optional<std::chrono::steady_clock::time_point> timer_;  // libcurl's one timer
  std::unordered_map<CURL*, std::shared_ptr<Job>> active_;
  std::thread thread_;
};

}  // namespace weather
