// HTTP engine: Boost.Beast parses requests (with a parser of our own that
// hands header lines and body pieces straight to us), answers are written by
// hand so that faults (truncated bodies, missing Content-Length, colon-less
// header lines) can be produced exactly. A pool of threads, each running an
// event loop of its own (its own io_context and epoll set); the listeners
// hand new connections to the loops in turn, and a connection stays on its
// loop, so its steps never run at once and need no strand. (One io_context
// shared by the pool hands every completion from the thread that polled to
// another one: a wake-up and a lock per step, which capped the request rate
// well below what the cores could do.)
#include "http_server.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace drivesrv {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
// Streams, sockets and timers bound to one loop's executor by type (no
// type-erased executor copied on every operation).
using LoopExecutor = net::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, LoopExecutor>;
using LoopSocket = net::basic_stream_socket<tcp, LoopExecutor>;
using LoopTimer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                            LoopExecutor>;

namespace {

constexpr size_t kSmallAnswer = 64 * 1024;     // answers up to this size go out in one write
constexpr size_t kFilePiece = 256 * 1024;      // download pieces
constexpr size_t kWriteBehind = 256 * 1024;    // upload bytes gathered before one write to the file
constexpr size_t kPiecesInFlight = 3;          // of one upload, handed to the disk threads and not yet written
constexpr size_t kHeadKept = 1024;             // first body bytes kept for the recorder
constexpr size_t kBodyTurn = 1024 * 1024;      // body bytes taken in one turn of the loop

std::string SerializeHead(const Answer& a, bool keepAlive) {
  std::string out;
  out.reserve(256 + std::min<size_t>(a.body.size(), kSmallAnswer));
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += a.reason.empty() ? StatusReason(a.status) : a.reason;
  out += "\r\n";
  bool hasConnection = false;
  for (const auto& [k, v] : a.headers) {
    if (LowerAscii(k) == "connection") hasConnection = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  for (const auto& line : a.rawLines) {
    out += line;
    out += "\r\n";
  }
  if (!a.noContentLength) {
    out += "Content-Length: ";
    out += std::to_string(a.BodyLength());
    out += "\r\n";
  }
  if (!hasConnection) out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Threads that hash upload bodies and write them to their files, so that the
// serving thread of an upload goes on receiving (and decrypting) meanwhile.
// Each body's pieces are taken in order, by one of them at a time.
class DiskPool {
 public:
  void Start(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  bool Running() const { return !threads_.empty(); }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// One body on its way to its file: the pieces handed over and not yet
// written, the file and the hash (touched by the disk thread that writes).
struct FileWrite {
  ~FileWrite() {
    if (fd >= 0) ::close(fd);
    if (md) EVP_MD_CTX_free(md);
  }
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<char>> queue;  // pieces to write, in order
  std::vector<std::vector<char>> spare; // written pieces, kept for reuse
  size_t inFlight = 0;                  // pieces handed over and not yet written
  bool scheduled = false;               // a disk thread is on it
  bool failed = false;                  // a write failed
  bool abandoned = false;               // nobody waits for the file any more

  // On a disk thread: writes what is queued, in order.
  void Drain() {
    for (;;) {
      std::vector<char> piece;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (queue.empty()) {
          scheduled = false;
          cv.notify_all();
          return;
        }
        piece = std::move(queue.front());
        queue.pop_front();
      }
      bool ok = true;
      bool skip;
      {
        std::lock_guard<std::mutex> lock(mu);
        skip = failed || abandoned;
      }
      if (!skip) {
        EVP_DigestUpdate(md, piece.data(), piece.size());
        size_t done = 0;
        while (done < piece.size()) {
          ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ok = false;
            break;
          }
          done += static_cast<size_t>(n);
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!ok) failed = true;
      --inFlight;
      piece.clear();
      if (spare.empty()) spare.push_back(std::move(piece));
      cv.notify_all();
    }
  }
};

// Where the body of the request being read goes: memory, or a file hashed on
// the way (by the disk threads, when there are any).
class BodySink {
 public:
  ~BodySink() { Reset(); }
  void Reset() {
    if (write_) {
      std::lock_guard<std::mutex> lock(write_->mu);
      write_->abandoned = true;  // a disk thread still on it drops the rest
    }
    write_.reset();
    file_.reset();
    memory_ = nullptr;
    discard_ = false;
    failed_ = false;
    pending_ = std::vector<char>();
  }
  void ToMemory(std::string* body) {
    Reset();
    memory_ = body;
  }
  void Discard() {
    Reset();
    discard_ = true;
  }
  // `expected`: the body's length when the head gave it (sizes the first
  // buffer: a small body takes no buffer of a whole piece).
  bool ToFile(const std::filesystem::path& dir, DiskPool* pool, std::optional<uint64_t> expected = std::nullopt) {
    Reset();
    static std::atomic<uint64_t> counter{0};
    auto file = std::make_shared<BodyFile>();
    std::filesystem::path path =
        dir / ("in-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    auto w = std::make_shared<FileWrite>();
    w->fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (w->fd < 0) return false;
    file->path = path;
    file_ = std::move(file);
    w->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(w->md, Sha256Md(), nullptr);
    write_ = std::move(w);
    pool_ = pool && pool->Running() ? pool : nullptr;
    pending_.reserve(static_cast<size_t>(std::min<uint64_t>(expected.value_or(kWriteBehind), kWriteBehind)));
    return true;
  }
  bool Put(std::string_view data) {
    if (discard_) return true;
    if (memory_) {
      memory_->append(data.data(), data.size());
      return true;
    }
    if (!file_ || failed_) return false;
    if (file_->head.size() < kHeadKept)
      file_->head.append(data.data(), std::min(data.size(), kHeadKept - file_->head.size()));
    file_->size += data.size();
    while (!data.empty()) {
      size_t take = std::min(data.size(), kWriteBehind - pending_.size());
      pending_.insert(pending_.end(), data.data(), data.data() + take);
      data.remove_prefix(take);
      if (pending_.size() >= kWriteBehind && !HandOver()) return false;
    }
    return true;
  }
  // Ends the file body once all of it is written; returns it (nothing for
  // memory bodies or on failure).
  std::shared_ptr<BodyFile> Finish() {
    if (!file_) return nullptr;
    FileWrite& w = *write_;
    {
      // What the disk threads have goes first; the last piece is then
      // written here, as this thread waits for it anyway (a small body
      // never leaves the serving thread).
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.inFlight == 0 && !w.scheduled; });
      if (!pending_.empty() && !w.failed) {
        w.queue.push_back(std::move(pending_));
        ++w.inFlight;
        w.scheduled = true;
      }
    }
    pending_ = std::vector<char>();
    w.Drain();
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.failed) {
        failed_ = true;
        return nullptr;
      }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(write_->md, md, &len);
    file_->sha256 = HexLower(md, len);
    auto f = std::move(file_);
    Reset();
    return f;
  }
  bool failed() const { return failed_; }

 private:
  // The gathered bytes go to the disk threads (at most kPiecesInFlight
  // pieces at once: beyond, this thread waits for the disk), or are written here.
  bool HandOver() {
    FileWrite& w = *write_;
    if (!pool_) {
      std::lock_guard<std::mutex> lock(w.mu);
      w.queue.push_back(std::move(pending_));
      ++w.inFlight;
      w.scheduled = true;
    } else {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.inFlight < kPiecesInFlight || w.failed; });
      if (w.failed) {
        failed_ = true;
        return false;
      }
      w.queue.push_back(std::move(pending_));
      ++w.inFlight;
      if (!w.scheduled) {
        w.scheduled = true;
        pool_->Post([keep = write_] { keep->Drain(); });
      }
      pending_ = std::vector<char>();
      if (!w.spare.empty()) {
        pending_ = std::move(w.spare.back());
        w.spare.pop_back();
      }
      pending_.reserve(kWriteBehind);
      return true;
    }
    w.Drain();
    pending_ = std::vector<char>();
    pending_.reserve(kWriteBehind);
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.failed) failed_ = true;
    return !w.failed;
  }

  std::string* memory_ = nullptr;
  bool discard_ = false;
  std::shared_ptr<BodyFile> file_;
  std::shared_ptr<FileWrite> write_;
  DiskPool* pool_ = nullptr;
  std::vector<char> pending_;
  bool failed_ = false;
};

// A request parser that keeps the header lines as they came (any length up to
// the head limit) and hands body pieces to the sink.
class RequestParser : public http::basic_parser<true> {
 public:
  Request* req = nullptr;
  BodySink* sink = nullptr;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    req->method.assign(method.data(), method.size());
    req->target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    req->headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
  size_t Put(beast::string_view body, beast::error_code& ec) {
    if (!sink || !sink->Put(std::string_view(body.data(), body.size())))
      ec = make_error_code(boost::system::errc::io_error);
    return body.size();
  }
};

int CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 2;
}

// Idle connections each hold a descriptor: take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

namespace {

constexpr std::chrono::milliseconds kSoonDelay{100};

// What a serving thread keeps of its own: what runs soon on it, and when.
struct LoopState {
  explicit LoopState(net::io_context& loop) : soon(loop.get_executor()) {}
  LoopTimer soon;
  std::vector<std::function<void()>> pending;
};
thread_local LoopState* t_loop = nullptr;

}  // namespace

bool OnServingThread() { return t_loop != nullptr; }

bool RunSoonOnThisThread(std::function<void()> fn) {
  LoopState* ls = t_loop;
  if (!ls) return false;
  ls->pending.push_back(std::move(fn));
  if (ls->pending.size() > 1) return true;
  ls->soon.expires_after(kSoonDelay);
  ls->soon.async_wait([ls](beast::error_code) {
    auto run = std::move(ls->pending);
    ls->pending.clear();
    for (auto& f : run) {
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qbx-drive-server: %s\n", e.what());
      }
    }
  });
  return true;
}

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  virtual void Start() = 0;
  virtual void Shutdown() = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerConfig cfg;
  RequestHandlers handlers;
  ssl::context tls{ssl::context::tls_server};
  std::atomic<bool> stopping{false};
  std::mutex liveMu;
  std::condition_variable liveCv;
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> live;
  uint64_t nextId = 1;
  int runningThreads = 0;
  bool stopped = false;
  std::atomic<uint64_t> accepted{0}, requests{0}, handshakeFailures{0}, handshakeTimeouts{0}, idleTimeouts{0},
      headerTimeouts{0}, bodyTimeouts{0}, writeTimeouts{0}, shortWrites{0}, badRequests{0}, handlerFaults{0};
  std::vector<std::thread> threads;
  // Declared after what connections touch: connections left in their queues
  // are destroyed with them. One loop per thread; loops[0] also runs the listeners.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<LoopExecutor>> guards;
  std::vector<std::unique_ptr<LoopState>> loopStates;  // per loop, destroyed before the loops
  std::atomic<size_t> nextLoop{0};
  std::unique_ptr<tcp::acceptor> tlsAcceptor, plainAcceptor;
  std::unique_ptr<net::steady_timer> acceptRetry;
  DiskPool disk;

  void Accept(tcp::acceptor* acceptor, bool withTls);

  void Forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(liveMu);
    live.erase(id);
    liveCv.notify_all();
  }
};

namespace {

template <bool kTls>
class Conn : public ConnBase {
  using Stream = std::conditional_t<kTls, beast::ssl_stream<TcpStream>, TcpStream>;

 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, uint64_t id, LoopSocket&& socket)
      : srv_(std::move(srv)), id_(id), stream_(MakeStream(std::move(socket))), timer_(stream_.get_executor()) {}
  ~Conn() override {
    if (h2_) nghttp2_session_del(h2_);
    srv_->Forget(id_);
  }

  void Start() override {
    Guard([&] {
      beast::error_code ec;
      auto ep = Tcp().socket().remote_endpoint(ec);
      if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
      if constexpr (kTls) {
        Tcp().expires_after(srv_->cfg.handshakeTimeout);
        stream_.async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code e) {
          self->Guard([&] { self->OnHandshake(e); });
        });
      } else {
        WaitRequest();
      }
    });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = Self()] { self->Close(); });
  }

 private:
  Stream MakeStream(LoopSocket&& socket) {
    if constexpr (kTls)
      return Stream(TcpStream(std::move(socket)), srv_->tls);
    else
      return Stream(std::move(socket));
  }
  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  TcpStream& Tcp() { return beast::get_lowest_layer(stream_); }
  const ServerConfig& Cfg() const { return srv_->cfg; }

  // Every step of the engine runs through here: no exception leaves a
  // connection's handler, the connection just ends.
  template <class F>
  void Guard(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      ++srv_->handlerFaults;
      std::fprintf(stderr, "qbx-drive-server: connection %s dropped: %s\n", peer_.c_str(), e.what());
      Close();
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (ec == beast::error::timeout) ++srv_->handshakeTimeouts;
      else ++srv_->handshakeFailures;
      return Close();
    }
    if constexpr (kTls) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) return StartH2();
    }
    WaitRequest();
  }

  // Between requests: wait (up to the idle bound) for the first byte of the next one.
  void WaitRequest() {
    if (srv_->stopping) return Close();
    ex_ = std::make_shared<Exchange>();
    ex_->req.peer = peer_;
    if (buffer_.size() > 0) return ReadHead();
    if (buffer_.capacity() > 2 * kSmallAnswer) buffer_.shrink_to_fit();
    Tcp().expires_after(Cfg().idleTimeout);
    stream_.async_read_some(buffer_.prepare(2048), [self = Self()](beast::error_code ec, size_t n) {
      self->Guard([&] {
        self->buffer_.commit(n);
        if (ec) {
          if (ec == beast::error::timeout) ++self->srv_->idleTimeouts;
          return self->Close();
        }
        self->ReadHead();
      });
    });
  }

  void ReadHead() {
    parser_.emplace();
    parser_->req = &ex_->req;
    parser_->header_limit(Cfg().headerLimit);
    parser_->body_limit(Cfg().bodyLimit);
    Tcp().expires_after(Cfg().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = Self()](beast::error_code ec, size_t) {
      self->Guard([&] { self->OnHead(ec); });
    });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return ReadFailed(ec, true);
    ++srv_->requests;
    Request& req = ex_->req;
    SplitTarget(req.target, &req.path, &req.query);
    keepAlive_ = parser_->keep_alive();
    BodyPlan plan;
    try {
      plan = srv_->handlers.onHead(*ex_);
    } catch (const std::exception& e) {
      return Refuse(500, "INTERNAL_ERROR", std::string("cannot route the request: ") + e.what());
    }
    auto length = parser_->content_length();
    if (length && *length > plan.limit)
      return Refuse(413, "OVER_MAX_FILE_SIZE",
                    "request body of " + std::to_string(*length) + " bytes is over the limit of " +
                        std::to_string(plan.limit));
    parser_->body_limit(plan.limit);
    if (plan.discard) {
      sink_.Discard();
    } else if (plan.toFile) {
      std::optional<uint64_t> expected;
      if (length) expected = *length;
      if (!sink_.ToFile(plan.dir, &srv_->disk, expected))
        return Refuse(500, "INTERNAL_ERROR", "cannot store the request body");
    } else {
      sink_.ToMemory(&req.body);
    }
    parser_->sink = &sink_;
    const std::string& expect = req.Header("Expect");
    if (!expect.empty() && LowerAscii(expect) == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      Tcp().expires_after(Cfg().idleTimeout);
      net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                       WriteAll(sizeof(kContinue) - 1, [self = Self()](beast::error_code e, size_t) {
                         self->Guard([&] {
                           if (e) return self->WriteFailed(e);
                           self->ReadBody();
                         });
                       }));
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    // The idle bound also limits a pause inside a body: a watch of our own
    // (a stream time-out would be set again for every piece of the body).
    if (!bodyWatch_) WatchBody();
    // What has arrived already is taken here, without a trip through the
    // loop for every TLS record (the record at a time the TLS layer reads
    // made that trip the bound of a large upload); the loop waits only when
    // the socket is empty, or after a turn's worth, so that the other
    // connections of this loop get theirs. (A TLS message the reads must
    // answer, a requested key update, is written at once too: nothing else
    // is being sent while a body arrives, so the socket takes it.)
    if (!nonBlocking_) {
      beast::error_code ec;
      Tcp().socket().non_blocking(true, ec);
      nonBlocking_ = !ec;
    }
    if (nonBlocking_) {
      size_t taken = 0;
      while (taken < kBodyTurn) {
        beast::error_code ec;
        taken += http::read_some(stream_, buffer_, *parser_, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) break;
        bodyProgress_ = std::chrono::steady_clock::now();
        if (ec) return ReadFailed(ec, false);
        if (parser_->is_done()) return Dispatch();
      }
    }
    http::async_read_some(stream_, buffer_, *parser_, [self = Self()](beast::error_code ec, size_t) {
      self->Guard([&] {
        self->bodyProgress_ = std::chrono::steady_clock::now();
        if (ec) return self->ReadFailed(ec, false);
        self->ReadBody();
      });
    });
  }

  // Looks every quarter of the idle bound whether the body moved within it.
  void WatchBody() {
    Tcp().expires_never();
    bodyWatch_ = true;
    bodyProgress_ = std::chrono::steady_clock::now();
    ArmBodyWatch();
  }
  void ArmBodyWatch() {
    timer_.expires_after(std::max(Cfg().idleTimeout / 4, std::chrono::milliseconds(1)));
    timer_.async_wait([self = Self()](beast::error_code ec) {
      self->Guard([&] {
        if (ec || self->closing_ || !self->bodyWatch_) return;
        if (std::chrono::steady_clock::now() - self->bodyProgress_ >= self->Cfg().idleTimeout) {
          ++self->srv_->bodyTimeouts;
          return self->Close();
        }
        self->ArmBodyWatch();
      });
    });
  }
  void EndBodyWatch() {
    if (!bodyWatch_) return;
    bodyWatch_ = false;
    timer_.cancel();
  }

  void ReadFailed(beast::error_code ec, bool inHead) {
    EndBodyWatch();
    if (ec == beast::error::timeout) {
      if (inHead) ++srv_->headerTimeouts;
      else ++srv_->bodyTimeouts;
      return Close();
    }
    if (sink_.failed()) return Refuse(500, "INTERNAL_ERROR", "cannot store the request body");
    if (ec == http::error::header_limit)
      return Refuse(431, "INVALID_PARAMETER",
                    "request head over the limit of " + std::to_string(Cfg().headerLimit) + " bytes");
    if (ec == http::error::body_limit) return Refuse(413, "OVER_MAX_FILE_SIZE", "request body over the limit");
    // The peer went away (or reset): nobody to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_method).category())
      return Close();
    Refuse(400, "INVALID_PARAMETER", "malformed request: " + ec.message());
  }

  // The engine's own answer to a request it cannot take; the connection ends after it.
  void Refuse(int status, const char* code, const std::string& text) {
    if (status < 500) ++srv_->badRequests;
    parser_.reset();
    sink_.Reset();
    if (!ex_) ex_ = std::make_shared<Exchange>();
    Answer a;
    a.status = status;
    // Fixed texts only (no request bytes), so no JSON escaping is needed.
    a.Json(status, std::string("{\"code\":\"") + code + "\",\"description\":\"" + text + "\"}");
    a.closeAfter = true;
    ex_->ans = std::move(a);
    lingerAfter_ = true;
    keepAlive_ = false;
    WriteAnswer();
  }

  void Dispatch() {
    EndBodyWatch();
    Tcp().expires_never();
    if (auto file = sink_.Finish()) ex_->req.bodyFile = std::move(file);
    sink_.Reset();
    parser_.reset();
    // One answer per request, and the next request is not read before it:
    // the state belongs to this request alone.
    RunHandler(
        ex_, dispatchState_, [this] { OnAnswered(); },
        [this](const std::string& text) { Refuse(500, "INTERNAL_ERROR", text); });
  }

  // Runs the handler of `ex`. Most answers are ready before onRequest
  // returns: `answered` then runs here, without a trip through the loop's
  // queue; an answer that comes later (a held call) posts it to this
  // connection's loop. A handler that throws before it answered gets the
  // engine's answer through `refuse`; an answer already given (or on its
  // way) stands. `state` outlives the call (the connection's, or its
  // stream's, which `answered` holds).
  template <class Answered, class Refused>
  void RunHandler(const std::shared_ptr<Exchange>& ex, std::atomic<int>& state, Answered answered, Refused refuse) {
    state.store(kDispatching, std::memory_order_relaxed);
    try {
      srv_->handlers.onRequest(ex, [self = Self(), state = &state, answered] {
        int expected = kDispatching;
        if (state->compare_exchange_strong(expected, kAnsweredInside, std::memory_order_acq_rel)) return;
        net::post(self->stream_.get_executor(), [self, answered] { self->Guard(answered); });
      });
    } catch (const std::exception& e) {
      ++srv_->handlerFaults;
      int expected = kDispatching;
      if (state.compare_exchange_strong(expected, kReturned, std::memory_order_acq_rel))
        return refuse(std::string("handler failed: ") + e.what());
      if (expected == kAnsweredInside) answered();
      return;
    }
    int expected = kDispatching;
    if (!state.compare_exchange_strong(expected, kReturned, std::memory_order_acq_rel)) answered();
  }
  static constexpr int kDispatching = 0, kAnsweredInside = 1, kReturned = 2;

  void OnAnswered() {
    if (closing_) return;
    Answer& a = ex_->ans;
    if (a.delayMs > 0) {
      timer_.expires_after(std::chrono::milliseconds(a.delayMs));
      a.delayMs = 0;
      timer_.async_wait([self = Self()](beast::error_code ec) {
        self->Guard([&] {
          if (ec || self->closing_) return self->Close();
          self->WriteAnswer();
        });
      });
      return;
    }
    WriteAnswer();
  }

  void WriteAnswer() {
    Answer& a = ex_->ans;
    if (a.closeWithoutAnswer || srv_->stopping) return Close();
    closeAfter_ = a.closeAfter || !keepAlive_ || a.truncateAt >= 0;
    bodyToSend_ = a.BodyLength();
    if (a.truncateAt >= 0 && static_cast<uint64_t>(a.truncateAt) < bodyToSend_)
      bodyToSend_ = static_cast<uint64_t>(a.truncateAt);
    out_ = SerializeHead(a, !closeAfter_);
    if (!a.rawPrefix.empty()) {
      // A pushed notice goes out as a record of its own ahead of the answer.
      Tcp().expires_after(Cfg().idleTimeout);
      net::async_write(stream_, net::buffer(a.rawPrefix),
                       WriteAll(a.rawPrefix.size(), [self = Self()](beast::error_code ec, size_t) {
                         self->Guard([&] {
                           if (ec) return self->WriteFailed(ec);
                           self->WriteMain();
                         });
                       }));
      return;
    }
    WriteMain();
  }

  void WriteMain() {
    Answer& a = ex_->ans;
    auto done = [self = Self()](beast::error_code ec, size_t) {
      self->Guard([&] {
        if (ec) return self->WriteFailed(ec);
        self->AfterWrite();
      });
    };
    Tcp().expires_after(Cfg().idleTimeout);
    if (a.file) {
      fileSent_ = 0;
      if (bodyToSend_ <= kSmallAnswer) {
        // A small file goes out with the head, in one record.
        size_t head = out_.size();
        out_.resize(head + bodyToSend_);
        if (!ReadFile(out_.data() + head, bodyToSend_, 0)) return Close();
        fileSent_ = bodyToSend_;
        net::async_write(stream_, net::buffer(out_), WriteAll(out_.size(), done));
        return;
      }
      net::async_write(stream_, net::buffer(out_), WriteAll(out_.size(), [self = Self()](beast::error_code ec, size_t) {
                         self->Guard([&] {
                           if (ec) return self->WriteFailed(ec);
                           self->WriteFilePiece();
                         });
                       }));
      return;
    }
    // The head goes out with the first kSmallAnswer bytes of the body (all of a
    // small one); the rest of a large body follows from the answer itself, not
    // copied. Each write is one contiguous buffer: a head + body pair of
    // buffers loses the body under TLS (once the head is written, Asio's
    // two-buffer write hands the stream an empty first buffer, Beast's
    // ssl_stream writes 0 bytes of it, and the write ends as if complete).
    size_t first = static_cast<size_t>(std::min<uint64_t>(bodyToSend_, kSmallAnswer));
    out_.append(a.body.data(), first);
    if (first == bodyToSend_) {
      net::async_write(stream_, net::buffer(out_), WriteAll(out_.size(), done));
      return;
    }
    net::async_write(stream_, net::buffer(out_),
                     WriteAll(out_.size(), [self = Self(), first, done](beast::error_code ec, size_t) {
                       self->Guard([&] {
                         if (ec) return self->WriteFailed(ec);
                         size_t rest = static_cast<size_t>(self->bodyToSend_) - first;
                         self->Tcp().expires_after(self->Cfg().idleTimeout);
                         net::async_write(self->stream_, net::buffer(self->ex_->ans.body.data() + first, rest),
                                          self->WriteAll(rest, done));
                       });
                     }));
  }

  // Completion of a write of `want` bytes: fewer without an error (a layer
  // that wrote nothing and said nothing) is a failed write, never a finished
  // answer, so the client sees the connection end instead of waiting.
  template <class Next>
  auto WriteAll(size_t want, Next next) {
    return [self = Self(), want, next = std::move(next)](beast::error_code ec, size_t n) mutable {
      if (!ec && n != want) {
        ++self->srv_->shortWrites;
        std::fprintf(stderr, "qbx-drive-server: connection %s: a write stopped after %zu of %zu bytes\n",
                     self->peer_.c_str(), n, want);
        ec = net::error::make_error_code(net::error::broken_pipe);
      }
      next(ec, n);
    };
  }

  bool ReadFile(char* to, uint64_t n, uint64_t from) {
    const FileBody& f = *ex_->ans.file;
    uint64_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(f.fd, to + got, n - got, static_cast<off_t>(f.offset + from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // the file shrank: the promised length cannot be kept
      got += static_cast<uint64_t>(r);
    }
    return true;
  }

  void WriteFilePiece() {
    if (fileSent_ >= bodyToSend_) return AfterWrite();
    size_t n = static_cast<size_t>(std::min<uint64_t>(kFilePiece, bodyToSend_ - fileSent_));
    piece_.resize(kFilePiece);
    if (!ReadFile(piece_.data(), n, fileSent_)) return Close();
    Tcp().expires_after(Cfg().idleTimeout);
    net::async_write(stream_, net::buffer(piece_.data(), n),
                     WriteAll(n, [self = Self()](beast::error_code ec, size_t sent) {
                       self->Guard([&] {
                         if (ec) return self->WriteFailed(ec);
                         self->fileSent_ += sent;
                         self->WriteFilePiece();
                       });
                     }));
  }

  void WriteFailed(beast::error_code ec) {
    if (ec == beast::error::timeout) ++srv_->writeTimeouts;
    Close();
  }

  void AfterWrite() {
    ex_.reset();
    out_.clear();
    if (out_.capacity() > 2 * kSmallAnswer) out_.shrink_to_fit();
    piece_.clear();
    piece_.shrink_to_fit();
    if (lingerAfter_) return Linger();
    if (closeAfter_) return Close();
    WaitRequest();
  }

  // After refusing a request: stop sending, drop what the client still sends
  // for a moment, so that our answer is not lost to a reset.
  void Linger() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().expires_after(std::chrono::milliseconds(1000));
    piece_.resize(64 * 1024);
    DrainSome();
  }
  void DrainSome() {
    Tcp().async_read_some(net::buffer(piece_), [self = Self()](beast::error_code ec, size_t n) {
      self->Guard([&] {
        self->drained_ += n;
        if (ec || self->drained_ > (8u << 20)) return self->Close();
        self->DrainSome();
      });
    });
  }

  // ---------------------------------------------------------------- HTTP/2
  // The same requests and answers as over HTTP/1.1, as streams of one
  // nghttp2 server session: bytes read go into the session, what it has to
  // send goes out in one write at a time. The transport faults of an answer
  // map to their nearest form: "close" resets the stream, a truncated body
  // is reset after its bytes, closeAfter ends the session after the answer,
  // raw header lines go out as fields when they have a colon; a pushed
  // notice has no place ahead of an answer and is not sent.
  struct H2Stream {
    int32_t id = 0;
    std::shared_ptr<Exchange> ex = std::make_shared<Exchange>();
    BodySink sink;
    BodyPlan plan;
    std::string authority, cookies;
    uint64_t headBytes = 0, received = 0;
    int refuseStatus = 0;        // the engine answers this status instead of the handler
    const char* refuseCode = "";
    std::string refuseText;
    bool requestEnded = false;   // the client's END_STREAM has arrived
    bool answering = false;      // dispatched or refused: no more body is taken
    bool closed = false;         // the session closed the stream
    bool draining = false;       // answered early: the rest of the body is dropped
    bool inHandler = false;      // dispatched, its answer not yet submitted
    uint64_t dropped = 0;
    uint64_t toSend = 0, sent = 0;
    bool truncated = false;
    std::atomic<int> dispatchState{kReturned};
    std::unique_ptr<LoopTimer> delay;
    std::vector<std::string> fieldText;  // names and values the answer's fields point into
  };

  void StartH2() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Conn::H2BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::H2Header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::H2FrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::H2DataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::H2StreamClose);
    int rv = nghttp2_session_server_new(&h2_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Close();
    // Room for uploads to flow: 1 MiB per stream, 16 MiB for the session.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Cfg().headerLimit}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, sizeof settings / sizeof settings[0]);
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    Tcp().expires_never();
    h2Activity_ = std::chrono::steady_clock::now();
    ArmH2Watch();
    H2Flush();
    H2Read();
  }

  static Conn* Of(void* user) { return static_cast<Conn*>(user); }
  H2Stream* FindStream(int32_t id) {
    auto it = h2Streams_.find(id);
    return it == h2Streams_.end() ? nullptr : it->second.get();
  }

  static int H2BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->ex->req.peer = Of(user)->peer_;
    Of(user)->h2Streams_[st->id] = std::move(st);
    return 0;
  }

  static int H2Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Conn* c = Of(user);
    H2Stream* st = c->FindStream(frame->hd.stream_id);
    if (!st || st->answering || st->requestEnded) return 0;  // trailers are dropped
    st->headBytes += namelen + valuelen + 4;
    if (st->headBytes > c->Cfg().headerLimit) {
      st->refuseStatus = 431;
      st->refuseCode = "INVALID_PARAMETER";
      st->refuseText = "request head over the limit of " + std::to_string(c->Cfg().headerLimit) + " bytes";
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = st->ex->req;
    if (n == ":method") req.method.assign(v);
    else if (n == ":path") req.target.assign(v);
    else if (n == ":authority") st->authority.assign(v);
    else if (n.empty() || n[0] == ':') return 0;
    else if (n == "cookie") {
      // One header of the pairs a client may have sent apart.
      if (!st->cookies.empty()) st->cookies += "; ";
      st->cookies.append(v);
    } else {
      req.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int H2FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Conn* c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->h2Streams_.find(frame->hd.stream_id);
    if (it == c->h2Streams_.end()) return 0;
    std::shared_ptr<H2Stream> st = it->second;
    c->Guard([&] {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c->H2OnHead(st);
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->requestEnded = true;
        if (!st->answering) c->H2Dispatch(st);
      }
    });
    return 0;
  }

  static int H2DataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Conn* c = Of(user);
    auto it = c->h2Streams_.find(id);
    if (it == c->h2Streams_.end()) return 0;
    std::shared_ptr<H2Stream> st = it->second;
    if (st->answering) {
      if (st->draining && (st->dropped += len) > kH2DrainLimit) c->H2Reset(st);
      return 0;
    }
    c->Guard([&] {
      st->received += len;
      if (st->received > st->plan.limit)
        return c->H2Refuse(st, 413, "OVER_MAX_FILE_SIZE", "request body over the limit");
      if (!st->sink.Put(std::string_view(reinterpret_cast<const char*>(data), len)))
        return c->H2Refuse(st, 500, "INTERNAL_ERROR", "cannot store the request body");
    });
    return 0;
  }

  static int H2StreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Conn* c = Of(user);
    auto it = c->h2Streams_.find(id);
    if (it == c->h2Streams_.end()) return 0;
    it->second->closed = true;
    it->second->sink.Reset();
    c->h2Streams_.erase(it);
    return 0;
  }

  void H2OnHead(const std::shared_ptr<H2Stream>& st) {
    ++srv_->requests;
    if (st->refuseStatus) return H2Refuse(st, st->refuseStatus, st->refuseCode, st->refuseText);
    Request& req = st->ex->req;
    if (req.method.empty() || req.target.empty())
      return H2Refuse(st, 400, "INVALID_PARAMETER", "malformed request: no method or path");
    if (!st->authority.empty() && !req.HasHeader("Host")) req.headers.insert(req.headers.begin(), {"Host", st->authority});
    if (!st->cookies.empty()) req.headers.emplace_back("Cookie", std::move(st->cookies));
    SplitTarget(req.target, &req.path, &req.query);
    try {
      st->plan = srv_->handlers.onHead(*st->ex);
    } catch (const std::exception& e) {
      return H2Refuse(st, 500, "INTERNAL_ERROR", std::string("cannot route the request: ") + e.what());
    }
    const std::string& length = req.Header("Content-Length");
    std::optional<uint64_t> expected;
    if (!length.empty()) {
      if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 19)
        return H2Refuse(st, 400, "INVALID_PARAMETER", "malformed request: bad Content-Length");
      uint64_t n = std::stoull(length);
      expected = n;
      if (n > st->plan.limit)
        return H2Refuse(st, 413, "OVER_MAX_FILE_SIZE",
                        "request body of " + length + " bytes is over the limit of " + std::to_string(st->plan.limit));
    }
    if (st->plan.discard) st->sink.Discard();
    else if (st->plan.toFile) {
      if (!st->sink.ToFile(st->plan.dir, &srv_->disk, expected))
        return H2Refuse(st, 500, "INTERNAL_ERROR", "cannot store the request body");
    } else {
      st->sink.ToMemory(&req.body);
    }
  }

  void H2Refuse(const std::shared_ptr<H2Stream>& st, int status, const char* code, const std::string& text) {
    if (st->answering) return;
    if (status < 500) ++srv_->badRequests;
    st->answering = true;
    st->sink.Reset();
    Answer a;
    // Fixed texts only (no request bytes), so no JSON escaping is needed.
    a.Json(status, std::string("{\"code\":\"") + code + "\",\"description\":\"" + text + "\"}");
    st->ex->ans = std::move(a);
    H2Submit(st);
  }

  void H2Dispatch(const std::shared_ptr<H2Stream>& st) {
    st->answering = true;
    if (auto file = st->sink.Finish()) st->ex->req.bodyFile = std::move(file);
    else if (st->sink.failed()) return H2Refuse(st, 500, "INTERNAL_ERROR", "cannot store the request body");
    st->sink.Reset();
    st->inHandler = true;
    ++h2InHandler_;
    RunHandler(
        st->ex, st->dispatchState, [this, st] { H2Answered(st); },
        [this, st](const std::string& text) {
          st->answering = false;
          H2Refuse(st, 500, "INTERNAL_ERROR", text);
        });
  }

  void H2Answered(const std::shared_ptr<H2Stream>& st) {
    if (closing_ || st->closed) return H2Submit(st);  // only its count
    Answer& a = st->ex->ans;
    if (a.delayMs > 0) {
      st->delay = std::make_unique<LoopTimer>(stream_.get_executor());
      st->delay->expires_after(std::chrono::milliseconds(a.delayMs));
      a.delayMs = 0;
      st->delay->async_wait([self = Self(), st](beast::error_code ec) {
        self->Guard([&] {
          if (ec) return self->Close();
          self->H2Answered(st);
        });
      });
      return;
    }
    H2Submit(st);
  }

  void H2Reset(const std::shared_ptr<H2Stream>& st) {
    st->draining = false;
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  static constexpr uint64_t kH2DrainLimit = 8u << 20;

  static bool HopByHop(const std::string& lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
           lower == "proxy-connection" || lower == "content-length";
  }

  void H2Submit(const std::shared_ptr<H2Stream>& st) {
    if (st->inHandler) {
      st->inHandler = false;
      --h2InHandler_;
    }
    h2Activity_ = std::chrono::steady_clock::now();
    if (closing_ || st->closed) return;
    Answer& a = st->ex->ans;
    if (a.closeWithoutAnswer || srv_->stopping) {
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      return H2Flush();
    }
    st->toSend = a.BodyLength();
    if (a.truncateAt >= 0 && static_cast<uint64_t>(a.truncateAt) < st->toSend) {
      st->toSend = static_cast<uint64_t>(a.truncateAt);
      st->truncated = true;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(a.status));
    for (const auto& [k, v] : a.headers) {
      std::string lower = LowerAscii(k);
      if (!HopByHop(lower)) fields.emplace_back(std::move(lower), v);
    }
    for (const auto& line : a.rawLines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string lower = LowerAscii(line.substr(0, colon));
      size_t b = line.find_first_not_of(" \t", colon + 1);
      if (!HopByHop(lower)) fields.emplace_back(std::move(lower), b == std::string::npos ? "" : line.substr(b));
    }
    if (!a.noContentLength) fields.emplace_back("content-length", std::to_string(a.BodyLength()));
    st->fieldText.clear();
    for (auto& [k, v] : fields) {
      st->fieldText.push_back(std::move(k));
      st->fieldText.push_back(std::move(v));
    }
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < st->fieldText.size(); i += 2) {
      auto& k = st->fieldText[i];
      auto& v = st->fieldText[i + 1];
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Conn::H2ReadBody;
    bool withBody = st->toSend > 0 || st->truncated;
    nghttp2_submit_response(h2_, st->id, nva.data(), nva.size(), withBody ? &provider : nullptr);
    if (!st->requestEnded) {
      // Answered before the client finished its body: what more comes is
      // dropped (clients take a reset before the end as a failure), up to a
      // bound, beyond which the stream is reset.
      const std::string& length = st->ex->req.Header("Content-Length");
      if (!length.empty() && length.size() < 19 && std::stoull("0" + length) > kH2DrainLimit) H2Reset(st);
      else st->draining = true;
    }
    if (a.closeAfter && !h2GoingAway_) {
      h2GoingAway_ = true;
      nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    H2Flush();
  }

  static ssize_t H2ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    Conn* c = Of(user);
    H2Stream* st = c->FindStream(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const Answer& a = st->ex->ans;
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, st->toSend - st->sent));
    if (n == 0 && st->truncated) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    if (a.file) {
      const FileBody& f = *a.file;
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::pread(f.fd, buf + got, n - got, static_cast<off_t>(f.offset + st->sent + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank
        got += static_cast<size_t>(r);
      }
    } else if (n) {
      std::memcpy(buf, a.body.data() + st->sent, n);
    }
    st->sent += n;
    if (st->sent == st->toSend && !st->truncated) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void H2Read() {
    if (closing_) return;
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = Self()](beast::error_code ec, size_t n) {
      self->Guard([&] {
        self->buffer_.commit(n);
        if (ec || self->closing_) return self->Close();
        self->h2Activity_ = std::chrono::steady_clock::now();
        auto data = self->buffer_.data();
        ssize_t r = nghttp2_session_mem_recv(self->h2_, static_cast<const uint8_t*>(data.data()), data.size());
        self->buffer_.consume(data.size());
        if (r < 0) return self->Close();
        self->H2Flush();
        if (self->closing_) return;
        if (nghttp2_session_want_read(self->h2_)) self->H2Read();
      });
    });
  }

  void H2Flush() {
    if (closing_ || h2Writing_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= 256 * 1024) break;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) Close();
      return;
    }
    h2Writing_ = true;
    net::async_write(stream_, net::buffer(out_), WriteAll(out_.size(), [self = Self()](beast::error_code ec, size_t) {
                       self->Guard([&] {
                         self->h2Writing_ = false;
                         if (ec) return self->WriteFailed(ec);
                         self->h2Activity_ = std::chrono::steady_clock::now();
                         self->H2Flush();
                       });
                     }));
  }

  // A session in which nothing moved for the idle bound ends, unless a
  // handler still works on one of its streams (a client that sends half a
  // request, or stops reading, is idle).
  void ArmH2Watch() {
    timer_.expires_after(std::max(Cfg().idleTimeout / 4, std::chrono::milliseconds(1)));
    timer_.async_wait([self = Self()](beast::error_code ec) {
      self->Guard([&] {
        if (ec || self->closing_) return;
        if (self->h2InHandler_ == 0 &&
            std::chrono::steady_clock::now() - self->h2Activity_ >= self->Cfg().idleTimeout) {
          ++self->srv_->idleTimeouts;
          return self->Close();
        }
        self->ArmH2Watch();
      });
    });
  }

  void Close() {
    if (closing_) return;
    closing_ = true;
    timer_.cancel();
    for (auto& [id, st] : h2Streams_) {
      st->closed = true;
      st->sink.Reset();
    }
    beast::error_code ec;
    // Plain close: the peers of this server do not wait for close_notify.
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
    sink_.Reset();
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  uint64_t id_;
  Stream stream_;
  LoopTimer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  BodySink sink_;
  std::shared_ptr<Exchange> ex_;
  std::string peer_;
  std::string out_;
  std::vector<char> piece_;
  uint64_t bodyToSend_ = 0, fileSent_ = 0, drained_ = 0;
  bool keepAlive_ = true, closeAfter_ = false, lingerAfter_ = false, closing_ = false, bodyWatch_ = false;
  bool nonBlocking_ = false;  // the socket's own reads return at once when nothing is there
  std::chrono::steady_clock::time_point bodyProgress_;
  std::atomic<int> dispatchState_{kReturned};
  // HTTP/2 (after ALPN chose h2).
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> h2Streams_;
  bool h2Writing_ = false, h2GoingAway_ = false;
  int h2InHandler_ = 0;  // streams dispatched and not yet answered
  std::chrono::steady_clock::time_point h2Activity_;
};

}  // namespace

void HttpServer::Impl::Accept(tcp::acceptor* acceptor, bool withTls) {
  // The next loop in turn takes the connection.
  net::io_context& loop = *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  acceptor->async_accept(loop.get_executor(), [this, acceptor, withTls](beast::error_code ec, LoopSocket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors: wait a little instead of spinning.
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
        acceptRetry->expires_after(std::chrono::milliseconds(50));
        acceptRetry->async_wait([this, acceptor, withTls](beast::error_code) {
          if (!stopping) Accept(acceptor, withTls);
        });
        return;
      }
      return Accept(acceptor, withTls);
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++accepted;
    std::shared_ptr<ConnBase> conn;
    try {
      uint64_t id;
      {
        std::lock_guard<std::mutex> lock(liveMu);
        id = nextId++;
      }
      LoopExecutor executor = socket.get_executor();
      if (withTls) conn = std::make_shared<Conn<true>>(shared_from_this(), id, std::move(socket));
      else conn = std::make_shared<Conn<false>>(shared_from_this(), id, std::move(socket));
      {
        std::lock_guard<std::mutex> lock(liveMu);
        live[id] = conn;
      }
      // It starts on its own loop.
      net::post(executor, [conn] { conn->Start(); });
    } catch (const std::exception& e) {
      ++handlerFaults;
      std::fprintf(stderr, "qbx-drive-server: cannot take a connection: %s\n", e.what());
    }
    Accept(acceptor, withTls);
  });
}

HttpServer::HttpServer(ServerConfig config, RequestHandlers handlers) : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->handlers = std::move(handlers);
}

HttpServer::~HttpServer() { Stop(); }

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (const char* want : {"h2", "http/1.1"}) {
    size_t wl = std::strlen(want);
    for (unsigned int i = 0; i < inlen;) {
      unsigned int l = in[i];
      if (i + 1 + l > inlen) break;
      if (l == wl && std::memcmp(in + i + 1, want, wl) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool Listen(tcp::acceptor& acceptor, const std::string& host, uint16_t port, std::string* error) {
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) {
    *error = "bad listen address " + host;
    return false;
  }
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

uint16_t HttpServer::Start(std::string* error) {
  auto& im = *impl_;
  beast::error_code ec;
  RaiseDescriptorLimit();
  im.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  im.tls.use_certificate_chain_file(im.cfg.certFile, ec);
  if (ec) {
    *error = "cannot read certificate " + im.cfg.certFile + ": " + ec.message();
    return 0;
  }
  im.tls.use_private_key_file(im.cfg.keyFile, ssl::context::pem, ec);
  if (ec) {
    *error = "cannot read key " + im.cfg.keyFile + ": " + ec.message();
    return 0;
  }
  // ALPN: h2 when it is on and the client offers it, else http/1.1. With h2
  // off no callback is installed, so h2 is never offered.
  if (im.cfg.http2)
    SSL_CTX_set_alpn_select_cb(im.tls.native_handle(), &SelectAlpn, nullptr);
  int n = im.cfg.threads > 0 ? im.cfg.threads : CoresAvailable();
  for (int i = 0; i < n; ++i) {
    // One thread runs each loop (the hint drops the locks such a loop does not need).
    im.loops.push_back(std::make_unique<net::io_context>(1));
    im.guards.push_back(net::make_work_guard(*im.loops.back()));
    im.loopStates.push_back(std::make_unique<LoopState>(*im.loops.back()));
  }
  net::io_context& first = *im.loops.front();
  im.tlsAcceptor = std::make_unique<tcp::acceptor>(first);
  if (!Listen(*im.tlsAcceptor, im.cfg.listenHost, im.cfg.listenPort, error)) return 0;
  if (im.cfg.plainPort >= 0) {
    im.plainAcceptor = std::make_unique<tcp::acceptor>(first);
    std::string host = im.cfg.plainHost.empty() ? im.cfg.listenHost : im.cfg.plainHost;
    if (!Listen(*im.plainAcceptor, host, static_cast<uint16_t>(im.cfg.plainPort), error)) return 0;
  }
  im.acceptRetry = std::make_unique<net::steady_timer>(first);
  im.Accept(im.tlsAcceptor.get(), true);
  if (im.plainAcceptor) im.Accept(im.plainAcceptor.get(), false);
  im.disk.Start(n);
  im.runningThreads = n;
  for (int i = 0; i < n; ++i) {
    im.threads.emplace_back([&im, i] {
      net::io_context& loop = *im.loops[i];
      t_loop = im.loopStates[i].get();
      for (;;) {
        try {
          loop.run();
          break;
        } catch (const std::exception& e) {
          // Nothing may end the server: note it and go on serving.
          ++im.handlerFaults;
          std::fprintf(stderr, "qbx-drive-server: %s\n", e.what());
        }
      }
      std::lock_guard<std::mutex> lock(im.liveMu);
      --im.runningThreads;
      im.liveCv.notify_all();
    });
  }
  return im.tlsAcceptor->local_endpoint().port();
}

uint16_t HttpServer::PlainPort() const {
  return impl_->plainAcceptor ? impl_->plainAcceptor->local_endpoint().port() : 0;
}

int HttpServer::Threads() const { return static_cast<int>(impl_->threads.size()); }

void HttpServer::Stop() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.liveMu);
    if (im.stopped) return;
    im.stopped = true;
  }
  im.stopping = true;
  for (auto* a : {im.tlsAcceptor.get(), im.plainAcceptor.get()}) {
    if (!a) continue;
    std::promise<void> closed;
    auto f = closed.get_future();
    net::post(a->get_executor(), [a, &closed] {
      beast::error_code ec;
      a->close(ec);
      closed.set_value();
    });
    if (!im.threads.empty()) f.wait_for(std::chrono::seconds(5));
  }
  if (im.acceptRetry) net::post(*im.loops.front(), [&im] { im.acceptRetry->cancel(); });
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard<std::mutex> lock(im.liveMu);
    for (auto& [id, w] : im.live)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->Shutdown();
  conns.clear();
  for (auto& g : im.guards) g.reset();
  {
    // Threads end by themselves once nothing is pending; a handler that does
    // not finish in time is left behind.
    std::unique_lock<std::mutex> lock(im.liveMu);
    im.liveCv.wait_for(lock, std::chrono::seconds(10), [&] { return im.runningThreads == 0; });
  }
  for (auto& loop : im.loops) loop->stop();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  im.disk.Stop();
}

ServerStats HttpServer::Stats() const {
  auto& im = *impl_;
  ServerStats s;
  s.accepted = im.accepted;
  {
    std::lock_guard<std::mutex> lock(im.liveMu);
    s.open = im.live.size();
  }
  s.requests = im.requests;
  s.handshakeFailures = im.handshakeFailures;
  s.handshakeTimeouts = im.handshakeTimeouts;
  s.idleTimeouts = im.idleTimeouts;
  s.headerTimeouts = im.headerTimeouts;
  s.bodyTimeouts = im.bodyTimeouts;
  s.writeTimeouts = im.writeTimeouts;
  s.shortWrites = im.shortWrites;
  s.badRequests = im.badRequests;
  s.handlerFaults = im.handlerFaults;
  return s;
}

}  // namespace drivesrv
