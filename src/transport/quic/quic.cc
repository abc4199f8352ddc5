// QUIC over the puncher's UDP socket: one loop per endpoint reads the socket (meeting-point
// datagrams to the puncher, the others to their connection or, for a new Initial, to a new
// server connection), runs the connections' timers and writes what they have to send. Every
// ngtcp2 call runs under the endpoint's lock; streams and connections wait on it through
// condition variables and wake the loop when they queue something.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/random.h"
#include "federation/errors.h"
#include "federation/meet/meet.h"
#include "transport/quic/quic.h"

namespace quillmere::quic {

namespace {

// Length of the connection ids this end chooses. A short-header packet does not state its id's
// length, so Dispatch has to pass this same value to decode one.
constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1452;

// The clock used when Options bring none. It is steady, so that a change of the wall time neither
// fires nor delays the QUIC timers.
uint64_t SystemNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

federation::UDPAddr AddrOf(const sockaddr_in& sa) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return federation::UDPAddr{.ip = net::Addr::From4(b), .port = ntohs(sa.sin_port)};
}

// An IPv4 address mapped into IPv6 is unwrapped first. Another IPv6 address leaves the address
// field zero, which is why Send tests for IPv4 before calling this.
sockaddr_in SockOf(const federation::UDPAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(a.port));
  net::Addr ip = a.ip.Unmap();
  if (ip.Is4()) std::memcpy(&sa.sin_addr, ip.As4().data(), 4);
  return sa;
}

void Random(uint8_t* p, size_t n) { MustRandomBytes(std::span<uint8_t>(p, n), "quic: random bytes"); }

class Conn;
class Stream;

// What a connection and its streams share with the endpoint's loop.
struct Core {
  std::mutex mu;
  int fd = -1, wake = -1;
  sockaddr_in local{};
  std::function<uint64_t()> clock;
  Options opts;
  gnutls_certificate_credentials_t cred = nullptr;
  // One connection stands here under each id it has issued and not retired. Connections hold the
  // core and the core holds them, so these entries must go (in Loop or Endpoint::Close) for either
  // to be freed.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  // The connections whose timers and output the loop runs. One that has ended stays until the
  // loop's next pass removes it together with its ids.
  std::set<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> accepted;  // server connections whose handshake completed
  // All waits share this one variable, so a change must be told with notify_all and each waiter
  // has to test its own condition again after waking.
  std::condition_variable cv;                  // accepted, and every wait of the connections
  bool closed = false;

  // Makes the loop's poll return. Wakes add up in the eventfd's counter, so three of them before
  // the loop looks are cleared by a single read.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // While the flag is set, SendRaw drops packets and the loop throws away the datagrams it reads,
  // so the connections see a network that loses everything.
  bool Silent() const { return opts.silent && opts.silent->load(); }
  // A failed send is not reported: to QUIC it is one more lost packet, which its loss recovery
  // handles.
  void SendRaw(const uint8_t* p, size_t n, const sockaddr_in& to) {
    if (Silent()) return;
    (void)!::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// Wakes the core's waiters when ctx ends. Made before the core's lock is taken, so that it
// ends after the lock is released: its callback takes the lock (at once when ctx has already
// ended), and ending a registration waits for a callback that is running.
DoneRegistration WakeOnDone(const std::shared_ptr<Core>& core, const Context& ctx) {
  return ctx.OnDone([core] {
    std::lock_guard l(core->mu);
    core->cv.notify_all();
  });
}

// Shared by the connection's map and the Stream, so the reader can still drain recv after
// OnStreamClose has dropped the map's entry. The offsets keep base <= sent <= end, and the chunks
// hold exactly the bytes from base to end. With chunks of 100 and 50 bytes written, 120 given to
// ngtcp2 and none acknowledged, they are 0, 120 and 150.
struct StreamState {
  int64_t id = -1;
  std::string recv;
  size_t consumed = 0;  // of recv, handed to the reader
  // None of these discards what recv still holds: Read hands out the buffered bytes first and
  // reports the end after them.
  bool fin = false, reset = false, closed = false;
  // What was written and not yet acknowledged, from offset base: the chunks never move,
  // since ngtcp2 reads them again until they are acknowledged.
  std::deque<std::string> chunks;
  uint64_t base = 0, sent = 0, end = 0;  // stream offsets: first kept, given to ngtcp2, written
  // Stream::Close sets the first; Flush sets the second once ngtcp2 has taken the last byte along
  // with the FIN.
  bool fin_queued = false, fin_sent = false;
  std::optional<Time> read_deadline;
};

class Conn final : public federation::PunchConn, public std::enable_shared_from_this<Conn> {
 public:
  // ref_ is how ngtcp2's TLS glue gets from a session back to q_. It holds a bare pointer to this
  // object, which therefore must stay in place as long as tls_ lives.
  Conn(std::shared_ptr<Core> core, federation::UDPAddr remote) : core_(std::move(core)), remote_(remote) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->q_; };
    ref_.user_data = this;
  }
  // Init may have stopped halfway, so either handle can still be null.
  ~Conn() override {
    if (q_) ngtcp2_conn_del(q_);
    if (tls_) gnutls_deinit(tls_);
  }

  Status Init(bool server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid, uint32_t version,
              std::function<Status(const federation::PublicKey&)> check);

  // The loop's work, under the core's lock.
  void Read(const uint8_t* data, size_t n, const ngtcp2_path& path);
  void Expire();
  void Flush();
  // UINT64_MAX means no timer, and the loop leaves such a connection out when it computes how long
  // to sleep.
  uint64_t Expiry() const { return q_ && !ended_ ? ngtcp2_conn_get_expiry(q_) : UINT64_MAX; }
  // Takes the lock, which is not recursive: code that already holds it, such as the loop, must use
  // EndedLocked or it would block on itself.
  bool Ended() const override {
    std::lock_guard lock(core_->mu);
    return ended_;
  }
  bool EndedLocked() const { return ended_; }
  // Runs under the core's lock and sends nothing; callers that want to tell the other end do so
  // first. The first reason stays. Marking the streams closed makes their waiting readers and
  // writers return, while the removal from the core's maps is left to the loop.
  void End(std::string reason) {
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
    for (auto& [id, s] : streams_) s->closed = true;
    core_->cv.notify_all();
  }

  // The key is there once OnVerify has accepted the certificate, which happens during the
  // handshake; before that this fails.
  Result<federation::PublicKey> PeerKey() const override {
    std::lock_guard lock(core_->mu);
    if (!key_) return Fail(federation::kErrBadSignature);
    return *key_;
  }
  federation::UDPAddr Remote() const override { return remote_; }
  void Abort(std::string_view reason) override;
  // Returns at once when the connection has already ended. The lock is held while reason_ is
  // copied.
  std::string Wait() override {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return ended_; });
    return reason_;
  }
  Result<std::unique_ptr<http::Stream>> Open(const Context& ctx) override;
  Result<std::unique_ptr<http::Stream>> Accept() override;

  // Waits for the handshake's end (under the lock, ctx waking the core's waiters when it
  // ends); the failure when it did not complete.
  Status WaitHandshake(std::unique_lock<std::mutex>& lock, const Context& ctx);

  // ngtcp2's callbacks.
  static int OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n, void* u,
                          void*);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* u);
  static int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* u, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* u, void*);
  static int OnExtendStreams(ngtcp2_conn*, uint64_t, void* u);
  static int OnExtendData(ngtcp2_conn*, int64_t, uint64_t, void* u, void*);
  static int OnHandshake(ngtcp2_conn*, void* u);
  // A dialling end is connected once the other end confirmed the handshake: it accepted this
  // end's certificate.
  static int OnConfirmed(ngtcp2_conn*, void* u);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* u);
  static void OnRand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }
  static int OnVerify(gnutls_session_t session);

  std::shared_ptr<Core> core_;
  // Fixed at construction: packets go to this address whatever path ngtcp2 reports for them.
  federation::UDPAddr remote_;
  ngtcp2_conn* q_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool server_ = false;
  // handshake_ means ready for streams, and comes at a different moment for each side: at
  // completion for a server (OnHandshake), at confirmation for a dialling end (OnConfirmed).
  bool handshake_ = false, ended_ = false;
  std::string reason_;
  std::optional<federation::PublicKey> key_;
  std::function<Status(const federation::PublicKey&)> check_;
  // The reason a certificate was refused. GnuTLS only carries an error code out of the callback,
  // so Read and WaitHandshake take the text from here.
  Error check_err_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  // Streams the other end opened that Accept has not yet handed out. They are in streams_ too, so
  // their data gathers while they wait.
  std::deque<std::shared_ptr<StreamState>> incoming_;
  // Each id ever registered, for the loop to erase when the connection ends. Retired ids stay in
  // the list, and erasing them a second time does nothing.
  std::vector<std::string> cids_;
};

// One stream of a connection as a byte stream.
class Stream final : public http::Stream {
 public:
  Stream(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  // Dropping the object closes the stream: what was written is still sent, followed by the FIN.
  ~Stream() override { Close(); }
  // Buffered bytes come before any sign of the end, so data that arrived ahead of a FIN, a reset
  // or the connection's end is still delivered. Afterwards each of these reads as 0.
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(c_->core_->mu);
    for (;;) {
      if (s_->consumed < s_->recv.size()) {
        size_t n = std::min(buf.size(), s_->recv.size() - s_->consumed);
        std::memcpy(buf.data(), s_->recv.data() + s_->consumed, n);
        s_->consumed += n;
        if (s_->consumed == s_->recv.size()) {
          s_->recv.clear();
          s_->consumed = 0;
        }
        // The window moves as the reader takes bytes.
        if (c_->q_ && !c_->ended_ && !s_->closed) {
          // A byte counts against the stream's window and the connection's, so both must be given
          // back or the other end would stall. Doing it here and not on arrival keeps a slow
          // reader from piling up more than a window. The wake lets the loop send the new limits.
          ngtcp2_conn_extend_max_stream_offset(c_->q_, s_->id, n);
          ngtcp2_conn_extend_max_offset(c_->q_, n);
          c_->core_->Wake();
        }
        return n;
      }
      if (s_->fin || s_->closed || s_->reset || c_->ended_) return size_t{0};
      if (s_->read_deadline) {
        // Now() decides whether the deadline has passed; only the time left is carried over to the
        // system clock for the wait. An early wake just goes round again.
        const Time d = *s_->read_deadline;
        if (Now() >= d) return Fail(http::kErrDeadline);
        c_->core_->cv.wait_until(lock, std::chrono::system_clock::now() + (d - Now()));
      } else {
        c_->core_->cv.wait(lock);
      }
    }
  }
  // Returns once all of data is queued, not when it is sent or acknowledged, and blocks while a
  // full window is unacknowledged. If the stream closes midway it fails, though earlier pieces may
  // already have gone out.
  Status Write(std::string_view data) override {
    std::unique_lock lock(c_->core_->mu);
    while (!data.empty()) {
      if (s_->fin_queued || s_->closed || s_->reset || c_->ended_) return Fail(Error::New("quic: stream closed"));
      // At most a window's worth waits unacknowledged.
      const uint64_t kept = s_->end - s_->base;
      if (kept >= kStreamWindow) {
        c_->core_->cv.wait(lock);
        continue;
      }
      // Pieces are at most 64 KiB because OnAcked frees whole chunks only: one huge chunk would
      // keep its room until its last byte was acknowledged. With 200 KiB to write and 100 KiB of
      // room, this queues 64 KiB, then 36 KiB, then waits.
      size_t n = std::min({data.size(), static_cast<size_t>(kStreamWindow - kept), size_t{64 << 10}});
      // The bytes are copied, so the caller may reuse its buffer as soon as Write returns.
      s_->chunks.emplace_back(data.substr(0, n));
      s_->end += n;
      data.remove_prefix(n);
      c_->core_->Wake();
    }
    return Ok();
  }
  // Ends both directions: no more writes are taken, queued bytes still go out before the FIN, and
  // the other end is asked to stop sending. The notify lets a Write blocked on the window see
  // fin_queued and fail. A second call returns at once.
  void Close() override {
    std::lock_guard lock(c_->core_->mu);
    if (s_->fin_queued || s_->closed) return;
    s_->fin_queued = true;
    if (c_->q_ && !c_->ended_) ngtcp2_conn_shutdown_stream_read(c_->q_, s_->id, 0);
    c_->core_->cv.notify_all();
    c_->core_->Wake();
  }
  // The notify makes a Read that is already waiting take up the new deadline; without it the Read
  // would sleep on by the old one. No value removes the limit.
  bool SetReadDeadline(std::optional<Time> t) override {
    std::lock_guard lock(c_->core_->mu);
    s_->read_deadline = t;
    c_->core_->cv.notify_all();
    return true;
  }
  std::string RemoteAddr() const override { return federation::AddrText(c_->remote_); }
  std::string LocalAddr() const override { return federation::AddrText(AddrOf(c_->core_->local)); }

 private:
  std::shared_ptr<Conn> c_;
  std::shared_ptr<StreamState> s_;
};

// The loop's callbacks.

int Conn::OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n, void* u,
                       void*) {
  // Like the other callbacks, this runs inside an ngtcp2 call made under the core's lock, so it
  // must not take the lock itself. The flow-control window is not reopened here; Stream::Read does
  // that as the bytes are taken.
  auto* c = static_cast<Conn*>(u);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->recv.append(reinterpret_cast<const char*>(data), n);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second->fin = true;
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnStreamOpen(ngtcp2_conn*, int64_t id, void* u) {
  auto* c = static_cast<Conn*>(u);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  // The one state goes into both containers: streams_ for the callbacks that follow, incoming_ for
  // Accept.
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c->streams_[id] = s;
  c->incoming_.push_back(s);
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* u, void*) {
  auto* c = static_cast<Conn*>(u);
  // The other end may open one more once one of its streams is done.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (auto it = c->streams_.find(id); it != c->streams_.end()) {
    // Set before the entry goes: the Stream keeps its own reference to the state and learns of the
    // close from this flag.
    it->second->closed = true;
    c->streams_.erase(it);
  }
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*) {
  auto* c = static_cast<Conn*>(u);
  // Read gives 0 after the buffered bytes, and Write fails from now on.
  if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second->reset = true;
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* u, void*) {
  auto* c = static_cast<Conn*>(u);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  StreamState& s = *it->second;
  // Chunks acknowledged whole go (ngtcp2 acknowledges in order).
  const uint64_t acked = offset + n;
  // A chunk acknowledged in part stays whole. With base 0 and chunks of 100 and 50 bytes, an
  // acknowledgement up to 120 drops the first and moves base to 100; the second goes at 150. The
  // notify below then lets a Write waiting for room continue.
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= acked) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnExtendStreams(ngtcp2_conn*, uint64_t, void* u) {
  // The other end allows more streams, so an Open that was refused for lack of them can try again.
  static_cast<Conn*>(u)->core_->cv.notify_all();
  return 0;
}

int Conn::OnExtendData(ngtcp2_conn*, int64_t, uint64_t, void* u, void*) {
  // Wakes the loop and not the waiters: it is Flush that holds unsent bytes back, and it starts
  // each run with an empty blocked set, so the stream is tried again.
  static_cast<Conn*>(u)->core_->Wake();
  return 0;
}

int Conn::OnHandshake(ngtcp2_conn*, void* u) {
  auto* c = static_cast<Conn*>(u);
  gnutls_datum_t alpn{};
  // The name is compared with kALPN, not with the one offered from Options. A mismatch fails the
  // callback, which makes the packet read fail and so ends the connection in Read.
  if (gnutls_alpn_get_selected_protocol(c->tls_, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kALPN) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // key_ is set in OnVerify alone, so a peer whose certificate did not get through there cannot
  // become a connected one.
  if (!c->key_) return NGTCP2_ERR_CALLBACK_FAILURE;
  // A completed handshake is enough on this side, since it includes the client's certificate. A
  // TLS 1.3 client finishes before the server has judged its certificate, so it waits for
  // OnConfirmed.
  if (c->server_) {
    c->handshake_ = true;
    c->core_->accepted.push_back(c->shared_from_this());
  }
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnConfirmed(ngtcp2_conn*, void* u) {
  auto* c = static_cast<Conn*>(u);
  if (!c->server_ && c->key_) c->handshake_ = true;
  c->core_->cv.notify_all();
  return 0;
}

int Conn::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
  auto* c = static_cast<Conn*>(u);
  Random(cid->data, len);
  cid->datalen = len;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), len);
  // The id is registered before the other end can hear of it, so that the first packet bearing it
  // already finds its connection in Dispatch.
  c->core_->by_cid[key] = c->shared_from_this();
  c->cids_.push_back(std::move(key));
  return 0;
}

int Conn::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
  auto* c = static_cast<Conn*>(u);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  // Under a retired id packets no longer reach this connection.
  c->core_->by_cid.erase(key);
  return 0;
}

// The check of the other end's certificate, during the handshake (the core's lock is held
// by the loop that runs the handshake).
int Conn::OnVerify(gnutls_session_t session) {
  // The session's pointer is the ref_ that Init set, not the Conn, because ngtcp2's TLS glue reads
  // the same pointer.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Conn*>(ref->user_data);
  // With no certificate presented n stays 0, and CertKey refuses the empty list.
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<std::string> der;
  for (unsigned int i = 0; i < n; ++i) der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  Result<federation::PublicKey> key = CertKey(der);
  if (!key) {
    c->check_err_ = key.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c->check_) {
    // Runs with the core's lock held: the check must not call what takes that lock, such as
    // PeerKey or the endpoint's Dial, or it would deadlock.
    if (Status st = c->check_(*key); !st) {
      c->check_err_ = st.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
  }
  // Stored last, after both the certificate and the caller's check have passed, since other code
  // takes a set key_ as acceptance.
  c->key_ = *key;
  return 0;
}

// Called under the core's lock. It makes the ngtcp2 connection, then the TLS session, and joins
// the two; no packet is sent yet. On failure the destructor frees what was made.
Status Conn::Init(bool server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid,
                  uint32_t version, std::function<Status(const federation::PublicKey&)> check) {
  server_ = server;
  check_ = std::move(check);
  // The ngtcp2_crypto functions do the key exchange and packet protection; the callbacks of this
  // class cover streams, connection ids and the identity check. Only the functions for the first
  // flight and Retry depend on the side.
  ngtcp2_callbacks cb{};
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.recv_stream_data = OnStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.acked_stream_data_offset = OnAcked;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
  cb.extend_max_stream_data = OnExtendData;
  cb.handshake_completed = OnHandshake;
  cb.handshake_confirmed = OnConfirmed;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = core_->clock();
  // The upper bounds equal the initial windows set below, so ngtcp2's own tuning has no room to
  // grow them.
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = kMaxStreams;
  // No one-way streams: the other end may not open any, and OnStreamOpen makes no state for them.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout = kIdleTimeoutNs;
  if (server) {
    // QUIC has the server repeat the destination id of the client's first Initial, and a client
    // refuses the connection when it does not match.
    params.original_dcid = *odcid;
  }
  ngtcp2_path path{};
  // Dispatch builds its path from the same core_->local. A different local address there would
  // look to ngtcp2 like a change of path.
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core_->local);
  path.local.addrlen = sizeof core_->local;
  sockaddr_in remote = SockOf(remote_);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  int rv = server ? ngtcp2_conn_server_new(&q_, dcid, scid, &path, version, &cb, &settings, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&q_, dcid, scid, &path, version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Fail(Errorf("quic: %s", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(q_, kKeepAliveNs);

  // QUIC leaves out TLS's EndOfEarlyData message, hence the flag.
  if (gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Fail(Error::New("quic: no tls session"));
  // QUIC runs on TLS 1.3 and forbids its middlebox compatibility mode, so that is switched off.
  // With tls12 set the session offers a version on which a QUIC handshake cannot complete.
  const char* prio = core_->opts.tls12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2"
                                       : "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
  if (gnutls_priority_set_direct(tls_, prio, nullptr) != 0) return Fail(Error::New("quic: tls priorities refused"));
  if (server ? ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0
             : ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return Fail(Error::New("quic: tls session not configured"));
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, core_->cred) != 0)
    return Fail(Error::New("quic: no tls credentials"));
  // A TLS server does not ask for a client certificate by itself. Here both ends must show one,
  // since the key in it is the peer's identity.
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  const std::string& alpn = core_->opts.alpn;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned int>(alpn.size())};
  // Mandatory, so that ends without a protocol in common fail the handshake instead of going on
  // without one.
  gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(q_, tls_);
  std::string key(reinterpret_cast<const char*>(scid->data), scid->datalen);
  // Registered last, when nothing can fail any more, so a failed Init leaves no entry behind in
  // by_cid.
  core_->by_cid[key] = shared_from_this();
  cids_.push_back(std::move(key));
  return Ok();
}

// Feeds one datagram to ngtcp2, whose callbacks have done the work by the time it returns 0. Any
// other result ends the connection here.
void Conn::Read(const uint8_t* data, size_t n, const ngtcp2_path& path) {
  if (ended_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(q_, &path, &pi, data, n, core_->clock());
  if (rv == 0) return;
  // The other end has closed the connection: its reason is kept, or "closed" when it gave none,
  // and no answer is sent.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(q_, &e);
    std::string reason = e.reasonlen ? std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen)
                                     : std::string("closed");
    return End(reason);
  }
  // The most telling reason wins: the refusal recorded by OnVerify, then the name of the TLS
  // alert, then ngtcp2's own text.
  std::string reason = check_err_ ? check_err_.Message() : std::string("quic: ") + ngtcp2_strerror(rv);
  if (!check_err_ && rv == NGTCP2_ERR_CRYPTO) {
    if (const char* tls = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(q_))))
      reason = std::string("quic: tls: ") + tls;
  }
  // Tell the other end, then forget the connection.
  ngtcp2_connection_close_error ccerr;
  // The other end gets the error code that corresponds to rv, without the reason text, which stays
  // on this side.
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info wpi{};
  ngtcp2_ssize w = ngtcp2_conn_write_connection_close(q_, &ps.path, &wpi, buf, sizeof buf, &ccerr, core_->clock());
  if (w > 0) core_->SendRaw(buf, static_cast<size_t>(w), SockOf(remote_));
  End(reason);
}

// Handles whichever of ngtcp2's timers is due, such as loss detection or keep-alive. It may leave
// packets to be sent, so the loop calls Flush after it.
void Conn::Expire() {
  if (ended_) return;
  const uint64_t now = core_->clock();
  if (ngtcp2_conn_get_expiry(q_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(q_, now);
  // An idle connection ends without a closing packet, as QUIC prescribes.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return End("idle");
  if (rv != 0) return End(std::string("quic: ") + ngtcp2_strerror(rv));
}

// Each round offers the unsent bytes of one stream, or none, to ngtcp2 and sends the packet once
// it is complete. Because of the MORE flag a packet with room left is not returned yet, and a
// later round can add another stream's bytes; that is why buf stands outside the loop.
void Conn::Flush() {
  if (ended_) return;
  const uint64_t now = core_->clock();
  // Streams that cannot go on in this run. Without the set the search below would find the same
  // stuck stream each time and the others would not get their turn.
  std::set<int64_t> blocked;
  uint8_t buf[kMaxPacket];
  const sockaddr_in to = SockOf(remote_);
  // The bound keeps one busy connection from holding the loop and the lock without end.
  for (int guard = 0; guard < 4096; ++guard) {
    std::shared_ptr<StreamState> s;
    for (auto& [id, st] : streams_) {
      if (blocked.contains(id) || st->closed) continue;
      // A FIN still to be sent counts as work even when no bytes are left.
      if (st->sent < st->end || (st->fin_queued && !st->fin_sent)) {
        s = st;
        break;
      }
    }
    std::array<ngtcp2_vec, 16> v{};
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t id = -1;
    size_t cnt = 0;
    if (s) {
      id = s->id;
      // The unsent bytes, chunk by chunk, from the offset given last.
      uint64_t at = s->base;
      for (std::string& c : s->chunks) {
        if (cnt == v.size()) break;
        // With base 0, chunks of 100 and 50 bytes and sent at 120, the first chunk ends at 100 and
        // is passed over; the second starts at 100, so 20 bytes are skipped and 30 offered.
        const uint64_t next = at + c.size();
        if (next > s->sent) {
          const size_t skip = static_cast<size_t>(s->sent > at ? s->sent - at : 0);
          v[cnt].base = reinterpret_cast<uint8_t*>(c.data()) + skip;
          v[cnt].len = c.size() - skip;
          ++cnt;
        }
        at = next;
      }
      if (s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when no stream frame was written, which differs from 0, a frame that carries a FIN
    // and no bytes.
    ngtcp2_ssize taken = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize w = ngtcp2_conn_writev_stream(q_, &ps.path, &pi, buf, sizeof buf, &taken, flags, id,
                                               s ? v.data() : nullptr, cnt, now);
    // Must come before the look at w: with WRITE_MORE the result is negative although the bytes
    // were taken, and missing them here would offer them twice.
    if (s && taken >= 0) {
      s->sent += static_cast<uint64_t>(taken);
      if (s->fin_queued && s->sent == s->end && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) s->fin_sent = true;
    }
    if (w < 0) {
      // Not a failure: the packet still has room, and the next round goes on filling it.
      if (w == NGTCP2_ERR_WRITE_MORE) continue;
      // These concern one stream alone, so it is set aside and the connection carries on.
      if (w == NGTCP2_ERR_STREAM_DATA_BLOCKED || w == NGTCP2_ERR_STREAM_SHUT_WR || w == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) blocked.insert(s->id);
        continue;
      }
      return End(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(w)));
    }
    if (w == 0) {
      // Nothing could be written for this stream now. The others get their try, and the run ends
      // when a round without a stream gives nothing either.
      if (s && taken <= 0) {
        blocked.insert(s->id);
        continue;
      }
      break;
    }
    core_->SendRaw(buf, static_cast<size_t>(w), to);
  }
  // Tells ngtcp2 when this burst went out, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(q_, now);
}

// Takes the core's lock itself, so the caller must not hold it. An empty reason is sent as code 0,
// any other as code 1 with its text. The packet goes out before End, after which Flush sends
// nothing.
void Conn::Abort(std::string_view reason) {
  std::lock_guard lock(core_->mu);
  if (ended_ || !q_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, reason.empty() ? 0 : 1,
                                                      reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize w = ngtcp2_conn_write_connection_close(q_, &ps.path, &pi, buf, sizeof buf, &ccerr, core_->clock());
  if (w > 0) core_->SendRaw(buf, static_cast<size_t>(w), SockOf(remote_));
  End(reason.empty() ? "closed" : std::string(reason));
  // The loop then removes the ended connection at once, not when its current sleep runs out.
  core_->Wake();
}

Status Conn::WaitHandshake(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  core_->cv.wait(lock, [&] { return handshake_ || ended_ || ctx.Done(); });
  // A connection can complete its handshake and end before this thread runs, so both flags count.
  // For a failure, the error of the certificate check comes before the general reason, and ctx's
  // error is used when the connection itself is still alive.
  if (handshake_ && !ended_) return Ok();
  if (check_err_) return Fail(check_err_);
  if (ended_) return Fail(Error::New(reason_));
  return Fail(ctx.Err() ? ctx.Err() : kCanceled);
}

Result<std::unique_ptr<http::Stream>> Conn::Open(const Context& ctx) {
  DoneRegistration reg = WakeOnDone(core_, ctx);
  std::unique_lock lock(core_->mu);
  for (;;) {
    if (ended_) return Fail(Error::New("quic: connection ended"));
    if (ctx.Done()) return Fail(ctx.Err());
    if (handshake_) {
      int64_t id = -1;
      // Opening sends nothing by itself: the other end hears of the stream with its first bytes or
      // its FIN. When its allowance is used up the call waits until OnExtendStreams wakes it.
      int rv = ngtcp2_conn_open_bidi_stream(q_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        streams_[id] = s;
        return std::unique_ptr<http::Stream>(new Stream(shared_from_this(), s));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(Errorf("quic: %s", ngtcp2_strerror(rv)));
    }
    // The other end's allowance of streams, or the end of the handshake.
    core_->cv.wait(lock);
  }
}

Result<std::unique_ptr<http::Stream>> Conn::Accept() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return ended_ || !incoming_.empty(); });
  // Streams that arrived before the connection ended are still handed out; the error comes once
  // the queue is empty.
  if (incoming_.empty()) return Fail(Error::New("quic: connection ended"));
  std::shared_ptr<StreamState> s = incoming_.front();
  incoming_.pop_front();
  return std::unique_ptr<http::Stream>(new Stream(shared_from_this(), s));
}

class Endpoint final : public federation::PunchEndpoint {
 public:
  Endpoint(std::shared_ptr<Core> core, std::function<void(const federation::UDPAddr&, std::string_view)> handle)
      : core_(std::move(core)), handle_(std::move(handle)) {
    // The thread starts at once, so the core must already have its socket, eventfd and
    // credentials, and handle_ is set by the initializers above.
    loop_ = std::thread([this] { Loop(); });
  }
  ~Endpoint() override { Close(Duration::zero()); }

  Result<std::shared_ptr<federation::PunchConn>> Dial(const Context& ctx, const federation::UDPAddr& to,
                                                      std::function<Status(const federation::PublicKey&)> check) override {
    DoneRegistration reg = WakeOnDone(core_, ctx);
    std::unique_lock lock(core_->mu);
    if (core_->closed) return Fail(Error::New("quic: endpoint closed"));
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    Random(dcid.data, kCidLen);
    Random(scid.data, kCidLen);
    auto c = std::make_shared<Conn>(core_, federation::UDPAddr{.ip = to.ip.Unmap(), .port = to.port});
    if (Status st = c->Init(false, &dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1, std::move(check)); !st) {
      c->End("init");
      return Fail(st.error());
    }
    // Init sent nothing: being in conns is what makes the woken loop flush the first Initial. The
    // lock is held until WaitHandshake sleeps, so the loop sees the connection fully set up.
    core_->conns.insert(c);
    core_->Wake();
    Status done = c->WaitHandshake(lock, ctx);
    if (!done) {
      // Still alive means ctx ended first. Abort takes the lock itself, so it is released around
      // the call; should the connection end in between, Abort does nothing.
      if (!c->ended_) {
        lock.unlock();
        c->Abort("");
        lock.lock();
      }
      return Fail(done.error());
    }
    return std::shared_ptr<federation::PunchConn>(c);
  }

  Result<std::shared_ptr<federation::PunchConn>> Accept(const Context& ctx) override {
    DoneRegistration reg = WakeOnDone(core_, ctx);
    std::unique_lock lock(core_->mu);
    for (;;) {
      if (core_->closed || ctx.Done()) return Fail(Error::New("quic: endpoint closed"));
      while (!core_->accepted.empty()) {
        std::shared_ptr<Conn> c = core_->accepted.front();
        core_->accepted.pop_front();
        // A connection may have ended while it queued; such ones are skipped and the wait goes on.
        if (!c->ended_) return std::shared_ptr<federation::PunchConn>(c);
      }
      core_->cv.wait(lock);
    }
  }

  // Uses the same socket as the connections, so the receiver sees the address and port that QUIC
  // packets come from, which hole punching depends on.
  Status Send(std::string_view datagram, const federation::UDPAddr& to) override {
    if (!to.ip.Unmap().Is4()) return Fail(Error::New("quic: IPv4 only"));
    sockaddr_in sa = SockOf(to);
    if (::sendto(core_->fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return Fail(Error::Errno(errno));
    return Ok();
  }

  // The order matters: connections are aborted while the socket is still open, so their closing
  // packets get out; then the loop is stopped and joined, and only after that are its descriptors
  // closed. It must not run on the loop's own thread, for instance from handle_, since it joins
  // that thread. The duration is not used.
  void Close(Duration) override {
    std::set<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return;
      // A copy, because Abort takes the lock and the loop may remove connections meanwhile.
      conns = core_->conns;
    }
    for (const auto& c : conns) c->Abort("");
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      core_->cv.notify_all();
    }
    core_->Wake();
    if (loop_.joinable()) loop_.join();
    std::lock_guard lock(core_->mu);
    // Clearing these breaks the cycle of references between the core and its connections.
    core_->by_cid.clear();
    core_->conns.clear();
    core_->accepted.clear();
    ::close(core_->fd);
    ::close(core_->wake);
    gnutls_certificate_free_credentials(core_->cred);
    core_->cred = nullptr;
  }

  void Poke() { core_->Wake(); }

 private:
  // One round computes the sleep from the nearest timer, polls without the lock, then under it
  // reads all waiting datagrams and runs each connection's timers and output. Meeting-point
  // datagrams are handled after the lock is released.
  void Loop() {
    std::vector<std::pair<federation::UDPAddr, std::string>> meet;
    uint8_t buf[65536];
    for (;;) {
      int timeout = 1000;
      {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return;
        uint64_t next = UINT64_MAX;
        for (const auto& c : core_->conns) next = std::min(next, c->Expiry());
        const uint64_t now = core_->clock();
        // Nanoseconds become milliseconds, rounded up by the 1: 2,500,000 ns gives 3 ms. Without
        // it the last 0.4 ms would give 0 and the loop would spin. A timer already due gives 0,
        // and a second is the most it sleeps.
        if (next != UINT64_MAX) timeout = next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now) / 1'000'000 + 1, 1000));
      }
      pollfd fds[2] = {{core_->fd, POLLIN, 0}, {core_->wake, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      // A signal just starts an ordinary round, with revents still zero.
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(core_->wake, &v, sizeof v);
      }
      {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return;
        // Reads until the socket is empty, so a burst is taken in before the connections answer
        // and one packet can acknowledge several.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t got = ::recvfrom(core_->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (got < 0) break;
          std::string_view d(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
          // Tested after the read, so that datagrams are used up as if lost and do not wait for
          // the silence to end.
          if (core_->Silent()) continue;
          if (federation::meet::IsMeetPacket(d)) {
            meet.emplace_back(AddrOf(from), std::string(d));
            continue;
          }
          Dispatch(buf, static_cast<size_t>(got), from);
        }
        // Goes over a copy, since ended connections are erased from conns in the body; the copy
        // also keeps each one alive through its turn.
        for (const auto& c : std::set<std::shared_ptr<Conn>>(core_->conns)) {
          c->Expire();
          c->Flush();
          if (c->EndedLocked()) {
            core_->conns.erase(c);
            for (const std::string& k : c->cids_) core_->by_cid.erase(k);
          }
        }
      }
      // The meeting point's handler takes its own lock and starts tasks for what waits.
      for (const auto& [from, d] : meet) handle_(from, d);
      meet.clear();
    }
  }

  void Dispatch(const uint8_t* data, size_t n, const sockaddr_in& from) {
    ngtcp2_version_cid vc;
    // Packets that do not parse, or whose version calls for negotiation, are dropped without an
    // answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core_->local);
    path.local.addrlen = sizeof core_->local;
    sockaddr_in remote = from;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = sizeof remote;
    if (auto it = core_->by_cid.find(key); it != core_->by_cid.end()) {
      // Read may retire an id and so erase this very entry of by_cid; conns still holds the
      // connection, which keeps it alive through the call.
      it->second->Read(data, n, path);
      return;
    }
    // A new connection: only an Initial packet of a version this end speaks.
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    Random(scid.data, kCidLen);
    auto c = std::make_shared<Conn>(core_, AddrOf(from));
    // The roles swap: hd.scid, the id the client chose for itself, becomes the destination, and
    // hd.dcid is passed as the original one. No check is given, so whoever accepts the connection
    // learns the peer's key from PeerKey.
    if (!c->Init(true, &hd.scid, &scid, &hd.dcid, hd.version, nullptr)) return;
    // Entered before the packet is read, so that the loop's pass after the reads sends the answer,
    // or clears the connection away if the packet ended it.
    core_->conns.insert(c);
    c->Read(data, n, path);
  }

  std::shared_ptr<Core> core_;
  std::function<void(const federation::UDPAddr&, std::string_view)> handle_;
  std::thread loop_;
};

class Transport final : public federation::PunchTransport {
 public:
  explicit Transport(Options o) : o_(std::move(o)) {
    if (!o_.clock) o_.clock = SystemNs;
  }

  Result<std::shared_ptr<federation::PunchEndpoint>> Open(
      const federation::PrivateKey& key,
      std::function<void(const federation::UDPAddr&, std::string_view)> handle) override {
    auto core = std::make_shared<Core>();
    core->clock = o_.clock;
    core->opts = o_;
    TRY(Credentials(key, *core));
    core->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (core->fd < 0) return Fail(Error::Errno(errno));
    core->local.sin_family = AF_INET;
    core->local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(core->fd, reinterpret_cast<sockaddr*>(&core->local), sizeof core->local) != 0) {
      Error e = Error::Errno(errno);
      ::close(core->fd);
      return Fail(e);
    }
    // Port 0 was bound, so the system chose one. It is read back into local, which LocalAddr and
    // the ngtcp2 paths use.
    socklen_t len = sizeof core->local;
    ::getsockname(core->fd, reinterpret_cast<sockaddr*>(&core->local), &len);
    core->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto ep = std::make_shared<Endpoint>(core, std::move(handle));
    std::lock_guard lock(mu_);
    // The list holds weak references, so it does not keep an endpoint open; entries of those gone
    // are swept here, or the list would grow with each Open.
    std::erase_if(endpoints_, [](const std::weak_ptr<Endpoint>& w) { return w.expired(); });
    endpoints_.push_back(ep);
    return std::shared_ptr<federation::PunchEndpoint>(ep);
  }

  void Poke() {
    std::lock_guard lock(mu_);
    for (auto& w : endpoints_)
      if (auto e = w.lock()) e->Poke();
  }

 private:
  Status Credentials(const federation::PrivateKey& key, Core& core) {
    std::string der = TRY(Certificate(key));
    if (gnutls_certificate_allocate_credentials(&core.cred) != 0) return Fail(Error::New("quic: no tls credentials"));
    gnutls_privkey_t pk;
    gnutls_privkey_init(&pk);
    // The key's first 32 bytes are the private part, the next 32 the public one. Certificate signs
    // with the same first half, so the two match.
    gnutls_datum_t x{const_cast<unsigned char*>(key.data() + 32), 32}, k{const_cast<unsigned char*>(key.data()), 32};
    if (gnutls_privkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
      gnutls_privkey_deinit(pk);
      return Fail(Error::New("quic: the installation key does not import"));
    }
    // On success gnutls_certificate_set_key takes over pcert and pk, which are then freed with the
    // credentials, so that path has no release here.
    auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    if (gnutls_pcert_import_x509_raw(pcert, &cert, GNUTLS_X509_FMT_DER, 0) != 0) {
      gnutls_free(pcert);
      gnutls_privkey_deinit(pk);
      return Fail(Error::New("quic: the certificate does not import"));
    }
    if (!o_.client_certificate) {
      // Tests of a dialling end that presents nothing.
      gnutls_pcert_deinit(pcert);
      gnutls_free(pcert);
      gnutls_privkey_deinit(pk);
    } else if (gnutls_certificate_set_key(core.cred, nullptr, 0, pcert, 1, pk) < 0) {
      return Fail(Error::New("quic: the key does not fit the certificate"));
    }
    // GnuTLS does not judge the peer's certificate by itself. The same credentials serve dialling
    // and accepting connections, so OnVerify runs for both.
    gnutls_certificate_set_verify_function(core.cred, Conn::OnVerify);
    return Ok();
  }

  Options o_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Endpoint>> endpoints_;
};

}  // namespace

std::shared_ptr<federation::PunchTransport> NewTransport(Options o) { return std::make_shared<Transport>(std::move(o)); }

// Makes the loops work out their timers again. poll sleeps in real time, so a clock from Options
// that jumps ahead goes unnoticed until the sleep ends or this is called. Another kind of
// transport is left alone.
void Poke(federation::PunchTransport& t) {
  if (auto* q = dynamic_cast<Transport*>(&t)) q->Poke();
}

}  // namespace quillmere::quic
