#include "event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <tavrin/base/format.h>
#include "weather/http.h"

namespace weather {

namespace base = tavrin::base;

const base::Error ErrClientClosed = base::New("http client closed");

base::Result<std::unique_ptr<EventLoop>> EventLoop::Start(const CurlApi& curl, long max_idle) {
  std::unique_ptr<EventLoop> loop(new EventLoop(curl));
  if (base::Error err = loop->Init(max_idle)) return base::Unexpected(err);
  return loop;
}

base::Error EventLoop::Init(long max_idle) {
  multi_ = curl_.multi_init();
  share_ = curl_.share_init();
  if (!multi_ || !share_) return base::New("cannot create libcurl's handles");
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    return base::Errorf("cannot set up epoll: %s", std::strerror(errno));
  }
  if (curl_.SetMulti<CURLMOPT_MAXCONNECTS>(multi_, kMaxIdleConnections) != CURLM_OK ||
      curl_.SetMulti<CURLMOPT_SOCKETFUNCTION>(multi_, &EventLoop::OnSocket) != CURLM_OK ||
      curl_.SetMulti<CURLMOPT_SOCKETDATA>(multi_, static_cast<void*>(this)) != CURLM_OK ||
      curl_.SetMulti<CURLMOPT_TIMERFUNCTION>(multi_, &EventLoop::OnTimer) != CURLM_OK ||
      curl_.SetMulti<CURLMOPT_TIMERDATA>(multi_, static_cast<void*>(this)) != CURLM_OK ||
      curl_.ShareLocks(share_, &EventLoop::Lock, &EventLoop::Unlock, this) != CURLSHE_OK ||
      curl_.ShareData(share_, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return base::New("cannot configure libcurl's handles");
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "http-client");
    Run();
  });
  return {};
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
  }
  if (multi_) curl_.multi_cleanup(multi_);
  // Transfers still referenced by a caller keep the share busy; they are all
  // finished by now, and a busy share is left to the process's end.
  if (share_) curl_.share_cleanup(share_);
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

// The worker takes the whole queue at once after each wake-up, so only a
// command that finds the queue empty needs to wake it: one queued before it
// has woken the worker already, and the worker has not yet taken the queue.
// A burst of submissions costs one wake-up, not one each.
bool EventLoop::Submit(std::shared_ptr<Job> job) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    wake = queue_.empty();
    queue_.push_back({std::move(job), false});
    load_.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake) Wake();
  return true;
}

void EventLoop::Cancel(std::shared_ptr<Job> job) { Enqueue(Command{std::move(job), true}); }

void EventLoop::Enqueue(Command command) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = queue_.empty();
    queue_.push_back(std::move(command));
  }
  if (wake) Wake();
}

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter still wakes the worker, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void EventLoop::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<EventLoop*>(user)->share_locks_[static_cast<size_t>(data)].lock();
}

void EventLoop::Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<EventLoop*>(user)->share_locks_[static_cast<size_t>(data)].unlock();
}

// libcurl says which sockets to watch for what; they are watched with
// epoll, so a wake-up costs the sockets that are ready, not all of them.
int EventLoop::OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* loop = static_cast<EventLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once closed
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

// libcurl's one timer: due timeout_ms from now, or none when negative.
int EventLoop::OnTimer(CURLM*, long timeout_ms, void* user) {
  auto* loop = static_cast<EventLoop*>(user);
  loop->timer_ = timeout_ms < 0 ? std::nullopt
                                : std::optional(std::chrono::steady_clock::now() +
                                                std::chrono::milliseconds(timeout_ms));
  return 0;
}

// The worker thread's loop: apply queued commands, sleep until a socket is
// ready, libcurl's timer is due or a caller wakes it, let libcurl act on
// what happened, then finish the transfers that are done.
void EventLoop::Run() {
  std::vector<Command> commands;
  std::array<epoll_event, 64> events;
  for (;;) {
    bool stop;
    {
      std::lock_guard lk(mu_);
      commands.swap(queue_);
      stop = stopping_;
    }
    for (Command& c : commands) Apply(c, stop);
    commands.clear();
    if (stop) break;

    int wait_ms = -1;
    if (timer_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
    }
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[i];
      if (ev.data.fd == wake_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
        continue;
      }
      int flags = ((ev.events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                  ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((ev.events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_.multi_socket_action(multi_, ev.data.fd, flags, &running);
    }
    if (timer_ && *timer_ <= std::chrono::steady_clock::now()) {
      timer_.reset();
      curl_.multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    DrainMessages();
  }
  for (auto& [easy, job] : active_) {
    curl_.multi_remove_handle(multi_, easy);
    Ended();
    job->Stopped(ErrClientClosed);
  }
  active_.clear();
}

void EventLoop::Apply(Command& c, bool stopping) {
  if (c.cancel) {
    auto it = active_.find(c.job->Handle());
    if (it == active_.end()) return;  // ended already
    std::shared_ptr<Job> job = std::move(it->second);
    active_.erase(it);
    curl_.multi_remove_handle(multi_, job->Handle());
    Ended();
    job->Stopped(base::Error());
    return;
  }
  if (stopping) {
    Ended();
    c.job->Stopped(ErrClientClosed);
    return;
  }
  Add(std::move(c.job));
}

void EventLoop::Add(std::shared_ptr<Job> job) {
  CURL* easy = job->Handle();
  if (curl_.multi_add_handle(multi_, easy) != CURLM_OK) {
    Ended();
    job->Stopped(base::New("cannot start the transfer"));
    return;
  }
  active_.emplace(easy, std::move(job));
}

void EventLoop::DrainMessages() {
  int left = 0;
  while (CURLMsg* m = curl_.multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    Done(easy, code);  // invalidates m
  }
}

void EventLoop::Done(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Job> job = std::move(it->second);
  active_.erase(it);
  curl_.multi_remove_handle(multi_, easy);
  // Counted out before the job hears of its end, so that a caller that goes
  // on with another request finds this loop as free as it now is.
  Ended();
  if (job->Finished(code)) {
    load_.fetch_add(1, std::memory_order_relaxed);
    Add(std::move(job));
  }
}

}  // namespace weather
