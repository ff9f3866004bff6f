#pragma once
// The agent pipe server: a listening thread that hands every connection to
// a thread of its own (up to kMaxConnections at once, each on its own pipe
// instance), so that clients that connect and stall do not keep the others
// waiting. Each connection thread takes a framed message (AgentRecords.h),
// hands it to the derived server's OnPipeMsg and answers on the same
// connection. OnPipeMsg runs for one message at a time, as the sinks expect;
// waiting for a client to read its answer happens outside that turn.
//
// Unlike a server that stops at the first broken client, a bad frame, an
// oversized message, a body shorter than its id needs or a client that closes
// early only drops that connection; the thread ends on the stop word or when
// the server is stopped.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AgentReqEvent.h"
#include "plat/pipe.h"

class CAgentServer {
 public:
  CAgentServer(int32_t hostValue, IAgentReqEvent* sink);
  virtual ~CAgentServer();
  CAgentServer(const CAgentServer&) = delete;
  CAgentServer& operator=(const CAgentServer&) = delete;

  // Dispatches one complete message (header and body in `message`, which
  // the handler may overwrite). The base does nothing.
  virtual void OnPipeMsg(uint32_t id, uint8_t* message);
  // Fills the pipe name. The base does nothing.
  virtual void InitPipeName();

  // Creates the pipe and starts the thread; false when the name is empty or
  // the pipe or the thread cannot be made.
  bool StartNamedPipeServer();
  // Sends the stop word over the server's own pipe and joins the thread; if
  // the thread does not end within 5000 ms, closes the pipe under it and
  // joins. False (nothing done) when the pipe cannot be opened.
  bool EndNamedPipeServer();
  // Writes all bytes to the client of the message being dispatched on this
  // thread; once the handler returns, waits (within the connection's time
  // bound) until the client has read them. A client that does not take the
  // answer in time is dropped. False outside a dispatch.
  bool WriteReply(const void* data, uint32_t length);
  // Writes a header {id, sender, status, length} and the body as one answer.
  bool Answer(uint32_t id, uint32_t sender, uint32_t status, const void* body, uint32_t length);

  // The machine setting that bounds how long one connection may take to
  // deliver its message and to read its answer (milliseconds).
  static constexpr const char* kTimeoutSetting = "agent.pipe_timeout_ms";
  static constexpr uint32_t kDefaultTimeoutMs = 5000;
  // Connections served at once; further clients wait for a free one.
  static constexpr size_t kMaxConnections = 128;

  bool IsRunning() const { return m_bThreadAlive.load(); }
  const char16_t* PipeName() const { return m_szPipeName; }
  int32_t HostValue() const { return m_nHostValue; }

  // Outcome of receiving one message.
  enum class Receive { Frame, Stop, Bad, Stalled };
  // Reads one message from the connected client into `buffer`
  // (kAgentMaxMessage bytes); `*total` is the frame size.
  static Receive ReceiveMessage(plat::PipeServer* pipe, uint8_t* buffer, uint32_t* total);

 protected:
  void PipeServerLoop();
  // Ends the thread (stop word, then closing the pipe under it) and joins
  // it. Every derived destructor calls it first, so that the thread never
  // dispatches into a half-destroyed server.
  void StopServer();
  // The connected request's body length (valid during OnPipeMsg).
  uint32_t BodyLength(const uint8_t* message) const;
  // True when the body holds at least `size` bytes; logs and marks the
  // frame refused otherwise.
  bool HasBody(const uint8_t* message, uint32_t size);
  // Logs a request whose counts or texts do not fit its body; it is not
  // dispatched and not answered.
  void RefuseFrame(uint32_t id);

  char16_t m_szPipeName[1024] = {};
  int32_t m_nHostValue = 0;
  IAgentReqEvent* m_pSink = nullptr;

 private:
  // One accepted client. Its request is handled after those of the clients
  // accepted before it that had sent theirs (a client that sends its
  // requests one after the other without waiting for answers has them
  // handled in that order); a silent one holds nobody. Fields but `pipe`
  // and `thread` under m_connLock.
  struct Connection {
    std::unique_ptr<plat::PipeServer> pipe;
    std::thread thread;
    bool done = false;
    uint64_t ticket = 0;     // accept order
    bool receiving = false;  // its first data arrived
    bool settled = false;    // handled, or dropped
  };
  std::unique_ptr<plat::PipeServer> CreatePipe();
  // Receives and dispatches the one message of a connection; Stop when it
  // was the stop word. `conn` is null for a client served on the listening
  // thread itself.
  Receive ServeConnection(plat::PipeServer* pipe, Connection* conn = nullptr);
  // Waits until no client accepted before `conn` has a request on its way.
  void WaitForEarlierClients(Connection* conn);
  void Settle(Connection* conn);
  void ConnectionThread(Connection* conn);
  // Joins the connection threads that ended (the lock on m_connLock held).
  void ReapConnections(std::unique_lock<std::mutex>& held);
  // Ends the listening thread from a connection thread (the stop word).
  void StopListening();

  std::mutex m_pipeLock;  // guards m_pipe (the listening instance) against the stopping side
  std::unique_ptr<plat::PipeServer> m_pipe;
  std::mutex m_connLock;  // guards m_conns
  std::condition_variable m_connCv;
  std::list<Connection> m_conns;
  uint64_t m_nextTicket = 0;  // under m_connLock
  std::mutex m_dispatchLock;  // one OnPipeMsg at a time
  std::thread m_thread;
  std::atomic<bool> m_bThreadAlive{false};
  std::atomic<bool> m_bStopping{false};
  uint32_t m_timeoutMs = kDefaultTimeoutMs;
};

class CHalvoAgentServer : public CAgentServer {
 public:
  CHalvoAgentServer(int32_t hostValue, IHalvoReqEvent* sink);
  ~CHalvoAgentServer() override { StopServer(); }
  void OnPipeMsg(uint32_t id, uint8_t* message) override;
  void InitPipeName() override;

 private:
  void _OnPipeMsgCancelConnection(uint8_t* message);
  void _OnPipeMsgCapacityInfo(uint8_t* message);
  void _OnPipeMsgThumbnailRequestInfo(uint8_t* message);
  IHalvoReqEvent* Sink() const { return static_cast<IHalvoReqEvent*>(m_pSink); }
};

class CSyncAgentServer : public CAgentServer {
 public:
  CSyncAgentServer(int32_t hostValue, ISyncReqEvent* sink);
  ~CSyncAgentServer() override { StopServer(); }
  void OnPipeMsg(uint32_t id, uint8_t* message) override;
  void InitPipeName() override;

 private:
  void _OnPipeMsgHybridInfo(uint8_t* message);
  void Dispatch(uint32_t id, uint8_t* message);
  ISyncReqEvent* Sink() const { return static_cast<ISyncReqEvent*>(m_pSink); }
};

class CThumbnailAgentServer : public CAgentServer {
 public:
  CThumbnailAgentServer(int32_t hostValue, IThumReqEvent* sink);
  ~CThumbnailAgentServer() override { StopServer(); }
  void OnPipeMsg(uint32_t id, uint8_t* message) override;
  void InitPipeName() override;

 private:
  IThumReqEvent* Sink() const { return static_cast<IThumReqEvent*>(m_pSink); }
};

// What HVOAS_StartAgentServer does, for programs that link the server
// library directly (tests).
CAgentServer* StartAgentServer(uint32_t type, int32_t hostValue, IAgentReqEvent* sink);
void StopAgentServer(CAgentServer* server);
