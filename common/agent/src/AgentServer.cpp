// The agent pipe server: pipe, thread, frame reception and the start/stop
// entry points shared by the three server types.
#include "AgentServer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <vector>

#include "AgentTrace.h"
#include "LogManager.h"
#include "plat/errors.h"
#include "plat/settings.h"

namespace {

plat::PipeServerOptions AgentPipeOptions() {
  plat::PipeServerOptions o;
  o.max_instances = 255;
  o.out_buffer = kAgentMaxMessage;
  o.in_buffer = kAgentMaxMessage;
  o.default_timeout_ms = 3000;
  o.message_mode = true;
  return o;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Signals the end of a server thread to a stopping side that waits with a
// time limit (a std::thread cannot be joined with one).
struct ThreadEndSignal {
  std::mutex lock;
  std::condition_variable cv;
};
ThreadEndSignal& EndSignal() {
  static ThreadEndSignal* s = new ThreadEndSignal;
  return *s;
}

// The message a thread is dispatching: WriteReply keeps its answer here, and
// the connection thread sends it once the handler is done.
struct Dispatching {
  const CAgentServer* server = nullptr;
  std::vector<uint8_t> answer;
  bool failed = false;  // an answer could not be kept
};
thread_local Dispatching* t_dispatching = nullptr;

}  // namespace

CAgentServer::CAgentServer(int32_t hostValue, IAgentReqEvent* sink) : m_nHostValue(hostValue), m_pSink(sink) {}

CAgentServer::~CAgentServer() { StopServer(); }

void CAgentServer::StopServer() {
  if (!m_thread.joinable()) return;
  if (EndNamedPipeServer() && !m_thread.joinable()) return;
  if (m_thread.joinable() && m_bThreadAlive.load()) EndNamedPipeServer();
  if (m_thread.joinable()) {
    // The stop word could not be delivered: close the pipe under the
    // thread, which makes its Connect or Read fail, and join it.
    m_bStopping = true;
    {
      std::lock_guard<std::mutex> g(m_pipeLock);
      if (m_pipe) m_pipe->Close();
    }
    m_connCv.notify_all();
    m_thread.join();
  }
}

void CAgentServer::OnPipeMsg(uint32_t, uint8_t*) {}
void CAgentServer::InitPipeName() {}

std::unique_ptr<plat::PipeServer> CAgentServer::CreatePipe() {
  return plat::PipeServer::Create(m_szPipeName, AgentPipeOptions());
}

bool CAgentServer::StartNamedPipeServer() {
  AgentTraceScope scope(u"CAgentServer::StartNamedPipeServer");
  InitPipeName();
  if (m_szPipeName[0] == 0) return false;
  auto pipe = CreatePipe();
  if (!pipe) return false;
  long long bound = plat::MachineSettingInt(kTimeoutSetting, kDefaultTimeoutMs);
  m_timeoutMs = bound > 0 && bound < plat::kInfinite ? static_cast<uint32_t>(bound) : kDefaultTimeoutMs;
  {
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_pipe = std::move(pipe);
  }
  m_bStopping = false;
  m_bThreadAlive = true;
  try {
    m_thread = std::thread([this] { PipeServerLoop(); });
  } catch (...) {
    m_bThreadAlive = false;
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_pipe.reset();
    return false;
  }
  return true;
}

bool CAgentServer::EndNamedPipeServer() {
  AgentTraceScope scope(u"CAgentServer::EndNamedPipeServer");
  if (!m_bThreadAlive.load()) {
    // The thread ended on its own (stop word from elsewhere): nothing to
    // open; collect the thread.
    if (m_thread.joinable()) m_thread.join();
    return false;
  }
  auto client = plat::PipeClient::Open(m_szPipeName);
  if (!client) {
    // Busy with a client: wait for the instance a little, then try again.
    if (plat::PipeClient::WaitForPipe(m_szPipeName, 1000)) client = plat::PipeClient::Open(m_szPipeName);
  }
  if (!client) return false;
  uint32_t stop = kAgentStopWord;
  client->Write(&stop, 4);
  client->Flush();
  {
    std::unique_lock<std::mutex> g(EndSignal().lock);
    EndSignal().cv.wait_for(g, std::chrono::milliseconds(5000), [this] { return !m_bThreadAlive.load(); });
  }
  if (m_bThreadAlive.load()) {
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"TerminateThread in EndNamedPipeServer");
    // Close the pipe under the thread: its Connect or Read fails and it ends.
    m_bStopping = true;
    {
      std::lock_guard<std::mutex> g(m_pipeLock);
      if (m_pipe) m_pipe->Close();
    }
    m_connCv.notify_all();
  }
  client->Close();
  if (m_thread.joinable()) m_thread.join();
  return true;
}

bool CAgentServer::WriteReply(const void* data, uint32_t length) {
  if (!data) return false;
  Dispatching* d = t_dispatching;
  if (!d || d->server != this) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  try {
    d->answer.insert(d->answer.end(), p, p + length);
  } catch (...) {
    d->failed = true;
    return false;
  }
  return true;
}

bool CAgentServer::Answer(uint32_t id, uint32_t sender, uint32_t status, const void* body, uint32_t length) {
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kAgentHeaderSize + length]);
  if (!out) return false;
  PIPE_MSG_HEADER h{id, sender, status, length};
  std::memcpy(out.get(), &h, sizeof h);
  if (length) std::memcpy(out.get() + kAgentHeaderSize, body, length);
  return WriteReply(out.get(), kAgentHeaderSize + length);
}

CAgentServer::Receive CAgentServer::ReceiveMessage(plat::PipeServer* pipe, uint8_t* buffer, uint32_t* total) {
  uint32_t received = 0;
  uint32_t expected = kAgentMaxMessage;
  uint32_t got = 0;
  // A failed read that ran out of time: the client stalled.
  auto failed = [] { return plat::LastError() == plat::err::kSemTimeout ? Receive::Stalled : Receive::Bad; };
  // A failed first read: the client closed, or its message is larger than
  // the whole buffer.
  if (!pipe->Read(buffer, kAgentMaxMessage, &got)) return failed();
  received = got;
  bool headerTaken = false;
  for (;;) {
    if (received >= expected) {
      // A whole buffer in one read: the header's length must account for
      // every byte of it.
      if (received != expected ||
          (!headerTaken && received >= kAgentHeaderSize && kAgentHeaderSize + ReadU32(buffer + 12) != received))
        return Receive::Bad;
      *total = received;
      return Receive::Frame;
    }
    if (received >= kAgentHeaderSize) {
      if (!headerTaken) {
        uint32_t length = ReadU32(buffer + 12);
        if (length > kAgentMaxBody) return Receive::Bad;
        expected = kAgentHeaderSize + length;
        headerTaken = true;
        if (received == expected) {
          *total = received;
          return Receive::Frame;
        }
        if (received > expected) return Receive::Bad;
      }
    } else if (got == 4 && ReadU32(buffer + received - 4) == kAgentStopWord) {
      return Receive::Stop;
    }
    // Read what is missing. A further message that does not fit (234) is a
    // frame longer than its header says.
    got = 0;
    bool ok = pipe->Read(buffer + received, expected - received, &got);
    if (!ok) {
      // 234: a further message larger than what is missing; 121: the frame
      // did not arrive in time; otherwise the client went away before the
      // frame was whole.
      return failed();
    }
    received += got;
  }
}

void CAgentServer::WaitForEarlierClients(Connection* conn) {
  std::unique_lock<std::mutex> g(m_connLock);
  m_connCv.wait(g, [&] {
    for (const Connection& c : m_conns) {
      if (c.ticket >= conn->ticket || c.settled) continue;
      // Its thread has its data, or the data is still in the connection.
      if (c.receiving || c.pipe->PeerDataPending()) return false;
    }
    return true;
  });
}

void CAgentServer::Settle(Connection* conn) {
  if (!conn) return;
  {
    std::lock_guard<std::mutex> g(m_connLock);
    if (conn->settled) return;
    conn->settled = true;
  }
  m_connCv.notify_all();
}

CAgentServer::Receive CAgentServer::ServeConnection(plat::PipeServer* pipe, Connection* conn) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kAgentMaxMessage]);
  if (!buffer) {
    Settle(conn);
    pipe->Disconnect();
    return Receive::Bad;
  }
  // The whole frame must arrive within the bound, however it is split.
  pipe->SetTimeout(m_timeoutMs);
  if (conn) {
    // Marked before the first read takes anything from the connection, so
    // that a later client sees this one's request on its way throughout.
    const bool ready = pipe->WaitForData(m_timeoutMs);
    std::lock_guard<std::mutex> g(m_connLock);
    conn->receiving = ready;
  }
  uint32_t total = 0;
  Receive r = ReceiveMessage(pipe, buffer.get(), &total);
  if (r == Receive::Frame && conn) WaitForEarlierClients(conn);
  if (r == Receive::Frame) {
    Dispatching d;
    d.server = this;
    {
      std::lock_guard<std::mutex> turn(m_dispatchLock);
      t_dispatching = &d;
      try {
        OnPipeMsg(ReadU32(buffer.get()), buffer.get());
      } catch (...) {
        WriteLog(LogCategoryGeneral, LogLevelError, u"Exception in pipe message handler");
      }
      t_dispatching = nullptr;
    }
    Settle(conn);
    buffer.reset();
    if (!d.answer.empty() && !d.failed) {
      // The answer gets its own bound, whatever time the handler took.
      pipe->SetTimeout(m_timeoutMs);
      uint32_t done = 0;
      bool ok = true;
      const uint32_t length = static_cast<uint32_t>(d.answer.size());
      while (ok && done < length) {
        uint32_t wrote = 0;
        ok = pipe->Write(d.answer.data() + done, length - done, &wrote);
        done += wrote;
      }
      ok = ok && pipe->Flush();
      if (!ok && plat::LastError() == plat::err::kSemTimeout) {
        CLogRecord rec(LogCategoryGeneral, false, LogLevelWarning);
        rec.AppendText(u": Dropped a pipe client that did not read its answer|ms:")
            .AppendInt(static_cast<int32_t>(m_timeoutMs));
      }
    }
    pipe->Disconnect();
    return r;
  }
  Settle(conn);
  pipe->Disconnect();
  buffer.reset();
  if (r == Receive::Stop) return r;
  // A bad frame, a stalled client or one that went away: drop that
  // connection only.
  if (r == Receive::Stalled) {
    CLogRecord rec(LogCategoryGeneral, false, LogLevelWarning);
    rec.AppendText(u": Dropped a pipe client that sent no whole message|ms:")
        .AppendInt(static_cast<int32_t>(m_timeoutMs));
  } else {
    WriteLog(LogCategoryGeneral, LogLevelWarning, u"Dropped a bad pipe message");
  }
  return r;
}

void CAgentServer::StopListening() {
  m_bStopping = true;
  {
    std::lock_guard<std::mutex> g(m_pipeLock);
    if (m_pipe) m_pipe->Close();
  }
  m_connCv.notify_all();
}

void CAgentServer::ConnectionThread(Connection* conn) {
  if (ServeConnection(conn->pipe.get(), conn) == Receive::Stop) StopListening();
  {
    std::lock_guard<std::mutex> g(m_connLock);
    conn->done = true;
  }
  m_connCv.notify_all();
}

void CAgentServer::ReapConnections(std::unique_lock<std::mutex>& held) {
  for (auto it = m_conns.begin(); it != m_conns.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    std::thread t = std::move(it->thread);
    it = m_conns.erase(it);
    held.unlock();
    if (t.joinable()) t.join();
    held.lock();
  }
}

void CAgentServer::PipeServerLoop() {
  for (;;) {
    {
      // A free connection first: further clients wait in the pipe's queue.
      std::unique_lock<std::mutex> g(m_connLock);
      ReapConnections(g);
      m_connCv.wait(g, [this] {
        if (m_bStopping.load()) return true;
        for (const Connection& c : m_conns)
          if (c.done) return true;
        return m_conns.size() < kMaxConnections;
      });
      ReapConnections(g);
    }
    plat::PipeServer* pipe;
    {
      std::lock_guard<std::mutex> g(m_pipeLock);
      pipe = m_pipe.get();
    }
    if (!pipe || m_bStopping.load()) break;
    if (!pipe->Connect()) {
      if (m_bStopping.load()) break;
      WriteLog(LogCategoryGeneral, LogLevelInfo, u"ConnectNamedPipe error");
      std::lock_guard<std::mutex> g(m_pipeLock);
      m_pipe.reset();
      if (m_bStopping.load()) break;
      m_pipe = CreatePipe();
      if (!m_pipe) break;
      continue;
    }
    // The connected instance goes to a thread of its own; a new instance
    // listens for the next client.
    std::unique_ptr<plat::PipeServer> connected;
    {
      std::lock_guard<std::mutex> g(m_pipeLock);
      if (m_bStopping.load()) break;
      auto next = CreatePipe();
      if (next) {
        connected = std::move(m_pipe);
        m_pipe = std::move(next);
      }
    }
    if (!connected) {
      // No further instance: serve this client here, then listen again.
      if (ServeConnection(pipe) == Receive::Stop) break;
      continue;
    }
    std::unique_lock<std::mutex> g(m_connLock);
    m_conns.emplace_back();
    Connection* conn = &m_conns.back();
    conn->pipe = std::move(connected);
    conn->ticket = m_nextTicket++;
    try {
      conn->thread = std::thread([this, conn] { ConnectionThread(conn); });
    } catch (...) {
      g.unlock();
      ServeConnection(conn->pipe.get(), conn);
      g.lock();
      conn->done = true;
    }
  }
  m_bStopping = true;
  // The connections still open end at once: their reads and waits fail.
  {
    std::unique_lock<std::mutex> g(m_connLock);
    for (Connection& c : m_conns) c.pipe->Close();
    m_connCv.wait(g, [this] {
      for (const Connection& c : m_conns)
        if (!c.done) return false;
      return true;
    });
    ReapConnections(g);
  }
  {
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_pipe.reset();
  }
  {
    std::lock_guard<std::mutex> g(EndSignal().lock);
    m_bThreadAlive = false;
  }
  EndSignal().cv.notify_all();
}

uint32_t CAgentServer::BodyLength(const uint8_t* message) const { return ReadU32(message + 12); }

bool CAgentServer::HasBody(const uint8_t* message, uint32_t size) {
  if (BodyLength(message) >= size) return true;
  RefuseFrame(ReadU32(message));
  return false;
}

void CAgentServer::RefuseFrame(uint32_t id) {
  CLogRecord rec(LogCategoryGeneral, false, LogLevelWarning);
  rec.AppendText(u": Refused pipe message|msg:").AppendInt(static_cast<int32_t>(id));
}

// ---- Start and stop ------------------------------------------------------------------------

CAgentServer* StartAgentServer(uint32_t type, int32_t hostValue, IAgentReqEvent* sink) {
  AgentTraceScope scope(u"HVOAS_StartAgentServer_%d", static_cast<int>(type));
  CAgentServer* server = nullptr;
  switch (type) {
    case kAgentServerMain:
      server = new (std::nothrow) CHalvoAgentServer(hostValue, dynamic_cast<IHalvoReqEvent*>(sink));
      break;
    case kAgentServerSync:
      server = new (std::nothrow) CSyncAgentServer(hostValue, dynamic_cast<ISyncReqEvent*>(sink));
      break;
    case kAgentServerThumbnail:
      server = new (std::nothrow) CThumbnailAgentServer(hostValue, dynamic_cast<IThumReqEvent*>(sink));
      break;
    default:
      return nullptr;
  }
  if (!server) return nullptr;
  if (!server->StartNamedPipeServer()) {
    delete server;
    return nullptr;
  }
  return server;
}

void StopAgentServer(CAgentServer* server) { delete server; }
