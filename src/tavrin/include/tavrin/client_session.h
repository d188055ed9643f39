// A client's session with one server: the typed calls, the answers the
// session gives the server's requests, and the cache of the server's
// cacheable results.
//
// Every call comes in two forms. The waiting form blocks the calling thread
// until the answer arrives or ctx ends:
//
//   base::Result<std::shared_ptr<CallToolResult>> r = session->CallTool(ctx, "get_alerts", args);
//
// The asynchronous form holds no thread while it waits; its task runs when
// awaited (or given to base::Spawn / base::SyncWait):
//
//   auto r = co_await session->CallToolAsync(ctx, params);
//
// The waiting form must not be called on a base::CoroutinePool() thread
// (the task it waits for may need that thread). When ctx ends before the
// answer, the server is sent "notifications/cancelled" for the call, and the
// call returns ctx's error at once.
//
// In the new protocol every request carries the client's protocol version,
// identity, capabilities and log level in its "_meta"; the methods that
// protocol has dropped ("ping", "logging/setLevel", "resources/subscribe",
// "resources/unsubscribe") are still sent and answered by the server as
// unknown, except SetLoggingLevel, which there only sets the level the
// later requests carry.
//
// A tool call, prompt read or resource read whose result asks for input
// (roots, sampling, elicitation) is answered with the client's own handlers
// and sent again with the answers and the server's request state, up to
// the client's bound; the caller sees only the final result.
//
// List, read and discovery results with a positive "ttlMs" are kept for that
// long and given again to the same request (either "cacheScope": the cache
// belongs to this session). The list-changed notifications drop the cached
// pages of their list, and "notifications/resources/updated" the cached read
// of its resource.
//
// Thread safety: every public operation may be called from any thread,
// concurrently. Results are the caller's; records taken from the cache are
// copies of the top record whose members are shared, and must only be read.
// Lifetime: Close (or dropping the last reference) ends the connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/dispatch.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/transport.h>

namespace tavrin {

class Client;
class resultCache;

// ListIterator walks a list across its pages, fetching the next page (the
// request again with the last page's "nextCursor") when the items of the
// current one are used up. It keeps its context, and its session only
// weakly: once the session is gone, the next fetch fails as closed. One
// iterator is used by one task at a time, and outlives its NextAsync tasks.
template <class Item>
class ListIterator {
 public:
  // A page: its items and the cursor of the next one ("" at the end).
  using Page = std::pair<std::vector<std::shared_ptr<Item>>, std::string>;
  using Fetch = std::function<base::Task<base::Result<Page>>(std::string cursor)>;

  explicit ListIterator(Fetch fetch, std::string cursor = {}) : fetch_(std::move(fetch)), cursor_(std::move(cursor)) {}

  // Next gives the next item, null after the last one, or the error of
  // fetching a page (after which the iterator is at its end).
  base::Result<std::shared_ptr<Item>> Next() { return base::SyncWait(NextAsync()); }
  base::Task<base::Result<std::shared_ptr<Item>>> NextAsync() {
    while (pos_ == items_.size()) {
      if (done_) co_return nullptr;
      base::Result<Page> page = co_await fetch_(cursor_);
      if (!page) {
        done_ = true;
        co_return base::Unexpected(page.error());
      }
      items_ = std::move(page->first);
      pos_ = 0;
      cursor_ = std::move(page->second);
      done_ = cursor_.empty();
    }
    co_return items_[pos_++];
  }
  // All gives every remaining item.
  base::Result<std::vector<std::shared_ptr<Item>>> All() {
    std::vector<std::shared_ptr<Item>> out;
    for (;;) {
      auto item = Next();
      if (!item) return base::Unexpected(item.error());
      if (!*item) return out;
      out.push_back(std::move(*item));
    }
  }

 private:
  Fetch fetch_;
  std::string cursor_;
  std::vector<std::shared_ptr<Item>> items_;
  size_t pos_ = 0;
  bool done_ = false;
};

class ClientSession final : public Session,
                            public std::enable_shared_from_this<ClientSession> {
  struct PrivateTag {};

 public:
  // Sessions are made by Client::Connect.
  ClientSession(PrivateTag, std::shared_ptr<Client> client, std::shared_ptr<tavrin::TransportConnection> transport_conn);
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // ---- the session ----

  // Close stops keep-alive, closes the connection and waits until it has
  // ended; returns the connection's close result.
  base::Error Close();
  // Wait waits until the connection has ended and says why.
  base::Error Wait();
  // The protocol version the session speaks ("" before the set-up).
  std::string ProtocolVersion() const;
  // What the server said of itself: "initialize"'s result, or in the new
  // protocol one made from "server/discover"'s (no server identity there
  // until a result carries one).
  std::shared_ptr<const tavrin::InitializeResult> InitializeResult() const;
  // "server/discover"'s result in the new protocol, else null.
  std::shared_ptr<const tavrin::DiscoverResult> DiscoverResult() const;
  std::shared_ptr<tavrin::Client> Client() const { return client_; }

  // ---- calls ----

  base::Error Ping(const base::Context& ctx, std::shared_ptr<PingParams> params = nullptr);
  base::Task<base::Error> PingAsync(base::Context ctx, std::shared_ptr<PingParams> params = nullptr);

  // Discover asks "server/discover" with the session's version (new
  // protocol only; the cached answer while it lasts).
  base::Result<std::shared_ptr<tavrin::DiscoverResult>> Discover(const base::Context& ctx);
  base::Task<base::Result<std::shared_ptr<tavrin::DiscoverResult>>> DiscoverAsync(base::Context ctx);

  base::Result<std::shared_ptr<ListToolsResult>> ListTools(const base::Context& ctx,
                                                           std::shared_ptr<ListToolsParams> params = nullptr);
  base::Task<base::Result<std::shared_ptr<ListToolsResult>>> ListToolsAsync(
      base::Context ctx, std::shared_ptr<ListToolsParams> params = nullptr);
  ListIterator<Tool> Tools(base::Context ctx, std::shared_ptr<ListToolsParams> params = nullptr);

  base::Result<std::shared_ptr<CallToolResult>> CallTool(const base::Context& ctx,
                                                         std::shared_ptr<CallToolParams> params);
  base::Task<base::Result<std::shared_ptr<CallToolResult>>> CallToolAsync(base::Context ctx,
                                                                          std::shared_ptr<CallToolParams> params);
  // CallTool with arguments of any value that writes JSON (a record with a
  // field list, a json::Value, a map).
  template <class Args>
  base::Result<std::shared_ptr<CallToolResult>> CallTool(const base::Context& ctx, std::string name, Args args) {
    return CallTool(ctx, callToolParams(std::move(name), AnyValue::Of(std::move(args))));
  }
  template <class Args>
  base::Task<base::Result<std::shared_ptr<CallToolResult>>> CallToolAsync(base::Context ctx, std::string name,
                                                                          Args args) {
    return CallToolAsync(std::move(ctx), callToolParams(std::move(name), AnyValue::Of(std::move(args))));
  }

  base::Result<std::shared_ptr<ListPromptsResult>> ListPrompts(const base::Context& ctx,
                                                               std::shared_ptr<ListPromptsParams> params = nullptr);
  base::Task<base::Result<std::shared_ptr<ListPromptsResult>>> ListPromptsAsync(
      base::Context ctx, std::shared_ptr<ListPromptsParams> params = nullptr);
  ListIterator<Prompt> Prompts(base::Context ctx, std::shared_ptr<ListPromptsParams> params = nullptr);

  base::Result<std::shared_ptr<GetPromptResult>> GetPrompt(const base::Context& ctx,
                                                           std::shared_ptr<GetPromptParams> params);
  base::Task<base::Result<std::shared_ptr<GetPromptResult>>> GetPromptAsync(base::Context ctx,
                                                                            std::shared_ptr<GetPromptParams> params);

  base::Result<std::shared_ptr<ListResourcesResult>> ListResources(
      const base::Context& ctx, std::shared_ptr<ListResourcesParams> params = nullptr);
  base::Task<base::Result<std::shared_ptr<ListResourcesResult>>> ListResourcesAsync(
      base::Context ctx, std::shared_ptr<ListResourcesParams> params = nullptr);
  ListIterator<Resource> Resources(base::Context ctx, std::shared_ptr<ListResourcesParams> params = nullptr);

  base::Result<std::shared_ptr<ListResourceTemplatesResult>> ListResourceTemplates(
      const base::Context& ctx, std::shared_ptr<ListResourceTemplatesParams> params = nullptr);
  base::Task<base::Result<std::shared_ptr<ListResourceTemplatesResult>>> ListResourceTemplatesAsync(
      base::Context ctx, std::shared_ptr<ListResourceTemplatesParams> params = nullptr);
  ListIterator<ResourceTemplate> ResourceTemplates(base::Context ctx,
                                                   std::shared_ptr<ListResourceTemplatesParams> params = nullptr);

  base::Result<std::shared_ptr<ReadResourceResult>> ReadResource(const base::Context& ctx,
                                                                 std::shared_ptr<ReadResourceParams> params);
  base::Task<base::Result<std::shared_ptr<ReadResourceResult>>> ReadResourceAsync(
      base::Context ctx, std::shared_ptr<ReadResourceParams> params);

  base::Result<std::shared_ptr<CompleteResult>> Complete(const base::Context& ctx,
                                                         std::shared_ptr<CompleteParams> params);
  base::Task<base::Result<std::shared_ptr<CompleteResult>>> CompleteAsync(base::Context ctx,
                                                                          std::shared_ptr<CompleteParams> params);

  base::Error SetLoggingLevel(const base::Context& ctx, LoggingLevel level);
  base::Task<base::Error> SetLoggingLevelAsync(base::Context ctx, LoggingLevel level);

  base::Error Subscribe(const base::Context& ctx, std::shared_ptr<SubscribeParams> params);
  base::Task<base::Error> SubscribeAsync(base::Context ctx, std::shared_ptr<SubscribeParams> params);
  base::Error Unsubscribe(const base::Context& ctx, std::shared_ptr<UnsubscribeParams> params);
  base::Task<base::Error> UnsubscribeAsync(base::Context ctx, std::shared_ptr<UnsubscribeParams> params);

  // Listen opens the long-lived "subscriptions/listen" call and gives the
  // subscriptions the server acknowledged. The notifications it asked for
  // reach the client's handlers until ctx ends, which cancels the call.
  // A server that grants nothing answers at once: then nothing is granted.
  base::Result<NotificationSubscriptions> Listen(const base::Context& ctx, NotificationSubscriptions subscriptions);
  base::Task<base::Result<NotificationSubscriptions>> ListenAsync(base::Context ctx,
                                                                  NotificationSubscriptions subscriptions);

  // NotifyProgress sends "notifications/progress".
  base::Error NotifyProgress(const base::Context& ctx, std::shared_ptr<ProgressNotificationParams> params);

  // ---- Session ----
  std::string ID() const override;
  std::shared_ptr<jsonrpc2::Connection> getConn() const override { return conn_; }
  std::shared_ptr<const MethodHandler> receivingMethodHandler() const override;
  std::shared_ptr<const MethodHandler> sendingMethodHandler() const override;
  const methodInfoMap& receivingMethodInfos() const override;
  const methodInfoMap& sendingMethodInfos() const override;
  std::shared_ptr<ClientSession> clientSession() override { return shared_from_this(); }

  // ---- engine internals ----

  // handle is the session's request handler for its connection.
  jsonrpc2::Outcome handle(const base::Context& ctx, const jsonrpc2::Request& req);
  // The session's handlers of the client table.
  base::Result<std::shared_ptr<emptyResult>> ping(const base::Context& ctx, const std::shared_ptr<PingParams>& params);
  base::Error cancel(const base::Context& ctx, const std::shared_ptr<CancelledParams>& params);
  base::Error subscriptionsAcknowledged(const base::Context& ctx,
                                        const std::shared_ptr<SubscriptionsAcknowledgedParams>& params);

  // sendAsync sends method through the session: a notification, or a call
  // whose reply is decoded into result (may be null). "initialize" params go
  // out in the wire form of the capabilities; in the new protocol the
  // reserved request keys are added to params, in place.
  static base::Task<base::Error> sendAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                           std::string method, std::shared_ptr<Params> params, Result* result);
  // The cache; list-changed notifications drop entries through it.
  resultCache& cache() { return *cache_; }
  // setUp performs the handshake (Client::Connect).
  static base::Task<base::Error> setUpAsync(std::shared_ptr<ClientSession> self, base::Context ctx);
  void bind(std::shared_ptr<jsonrpc2::Connection> conn) { conn_ = std::move(conn); }
  void startKeepalive();

 private:
  friend class tavrin::Client;
  struct listenSlot;

  static std::shared_ptr<CallToolParams> callToolParams(std::string name, AnyValue args);
  static base::Task<base::Error> initializeAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                                 std::string version);
  static base::Task<base::Error> discoverAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                               std::string version);
  template <class R, class P>
  static base::Task<base::Result<std::shared_ptr<R>>> requestAsync(std::shared_ptr<ClientSession> self,
                                                                   base::Context ctx, std::string method,
                                                                   std::shared_ptr<P> params);
  template <class R, class P>
  static base::Task<base::Result<std::shared_ptr<R>>> cachedAsync(std::shared_ptr<ClientSession> self,
                                                                  base::Context ctx, std::string method,
                                                                  std::string key, std::shared_ptr<P> params);
  template <class R, class P>
  static base::Task<base::Result<std::shared_ptr<R>>> retryingAsync(std::shared_ptr<ClientSession> self,
                                                                    base::Context ctx, std::string method,
                                                                    std::shared_ptr<P> params);
  static base::Task<base::Result<InputResponseMap>> fulfilAsync(std::shared_ptr<ClientSession> self,
                                                                base::Context ctx, InputRequestMap requests);
  template <class Item, class R, class P>
  ListIterator<Item> iterate(base::Context ctx, std::string method, std::shared_ptr<P> params,
                             std::optional<std::vector<std::shared_ptr<Item>>> R::*items);
  static base::Task<void> watchListen(std::weak_ptr<ClientSession> self, base::Context ctx,
                                      std::shared_ptr<jsonrpc2::AsyncCall> call, std::shared_ptr<listenSlot> slot);
  // newProtocol: the session speaks the new protocol; then meta is what
  // every request carries.
  bool newProtocol() const;
  clientMetaSource metaSource() const;
  // addRequestMeta adds what every new-protocol request carries: the
  // reserved keys, and the log level once one was set.
  void addRequestMeta(Params& params) const;

  std::shared_ptr<tavrin::Client> client_;
  std::shared_ptr<tavrin::TransportConnection> transportConn_;  // the transport connection
  std::unique_ptr<resultCache> cache_;

  mutable std::mutex mu_;
  std::string protocolVersion_;                                    // guarded by mu_
  std::shared_ptr<const tavrin::InitializeResult> initResult_;    // guarded by mu_
  std::shared_ptr<const tavrin::DiscoverResult> discoverResult_;  // guarded by mu_
  LoggingLevel logLevel_;                                          // new protocol; guarded by mu_

  // Listen calls waiting for their acknowledgement, by call id. A listen
  // holds listenMu_ from sending its call until it is entered here.
  std::mutex listenMu_;
  std::unordered_map<jsonrpc2::ID, std::shared_ptr<listenSlot>> listens_;  // guarded by listenMu_

  std::mutex keepaliveMu_;
  std::function<void()> keepaliveStop_;  // guarded by keepaliveMu_

  // Last: destroyed first, so that a connection still running when the
  // session goes finds every other member alive.
  std::shared_ptr<jsonrpc2::Connection> conn_;
};

}  // namespace tavrin
