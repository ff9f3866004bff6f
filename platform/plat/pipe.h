#pragma once
// Named pipes ("\\.\pipe\<name>", case-insensitive) between the processes of
// one machine root.
//
// A server creates one or more instances of a name and serves one client per
// instance at a time; a client opens the name, which fails at once with 2
// (no such pipe) or 231 (every instance busy), and may wait for a free
// instance first. Servers read in message mode (a message arrives whole, or
// in parts with 234 while the rest is kept); clients read in byte mode unless
// they ask for message mode. Flush returns once the peer has read everything
// written so far, or has closed its end. Only processes of the same user can
// connect.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

struct PipeServerOptions {
  uint32_t max_instances = 255;   // instances of the name this process may create
  uint32_t out_buffer = 0x40000;  // advisory
  uint32_t in_buffer = 0x40000;   // advisory
  uint32_t default_timeout_ms = 3000;
  bool message_mode = true;
};

class PipeConnection;

class PipeServer {
 public:
  // Creates an instance of the pipe `name`. Null with the last error:
  // 123 for a name that is not a pipe name, 231 when `max_instances` are in
  // use, 5 when another process serves the name.
  static std::unique_ptr<PipeServer> Create(std::u16string_view name, const PipeServerOptions& options = {});
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Waits for a client. False with 995 when Close() was called, 535 never
  // (a client that came before the call is simply connected).
  bool Connect();
  // Reads the next message (or the rest of a partly read one). True with the
  // bytes of a whole message; false with 234 when the buffer was too small
  // (`*got` bytes delivered, the rest kept), 109 when the client closed, 233
  // when no client is connected.
  bool Read(void* buf, uint32_t len, uint32_t* got);
  // Writes one message. False with 232 when the client is gone.
  bool Write(const void* buf, uint32_t len, uint32_t* written = nullptr);
  // Returns once the client has read all written messages or closed.
  bool Flush();
  // Waits until a message (or the client's close) can be read: true then,
  // false with 121 after `ms` (kInfinite: no bound) and with 233 without a
  // client. Close() ends the wait.
  bool WaitForData(uint32_t ms);
  // Whether the client has sent something this side has not taken from the
  // connection yet (or has closed it); safe from any thread, without
  // waiting. What a Read already took in does not count.
  bool PeerDataPending() const;
  // Bounds the Read, Write and Flush calls that follow on this connection:
  // they must be done within `ms` of this call (kInfinite: no bound), else
  // they fail with 121 and the connection is broken (Disconnect it). A new
  // connection starts without a bound.
  bool SetTimeout(uint32_t ms);
  // Drops the client (unread data is lost; the client's reads fail with 109)
  // and makes the instance free for the next Connect().
  bool Disconnect();
  // Closes the instance; safe from another thread, wakes Connect() and Read().
  void Close();

  bool IsConnected() const;
  const std::u16string& Name() const;

 private:
  struct Impl;
  explicit PipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PipeClient {
 public:
  // Opens the pipe. Null with the last error: 2 when no server has the name,
  // 231 when every instance is busy, 5 when the server belongs to another
  // user, 123 for a name that is not a pipe name.
  static std::unique_ptr<PipeClient> Open(std::u16string_view name);
  // True when an instance of `name` is free within `timeout_ms` (0 means the
  // server's default time-out). False with 2 when no server has the name, 121
  // on time-out. Another client may still take the instance before Open().
  static bool WaitForPipe(std::u16string_view name, uint32_t timeout_ms);

  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Byte mode: blocks until some bytes are there, returns up to `len` (across
  // message boundaries). Message mode: as PipeServer::Read. False with 109
  // once the server closed or disconnected and nothing is left.
  bool Read(void* buf, uint32_t len, uint32_t* got);
  bool Write(const void* buf, uint32_t len, uint32_t* written = nullptr);
  bool Flush();
  void SetMessageMode(bool on);
  void Close();

 private:
  explicit PipeClient(std::unique_ptr<PipeConnection> conn);
  std::unique_ptr<PipeConnection> conn_;
  bool message_mode_ = false;
  std::u16string name_;
};

// True for "\\.\pipe\<name>" (any letter case) with a non-empty name.
bool IsPipeName(std::u16string_view name);

}  // namespace plat
