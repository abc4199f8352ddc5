#include "platform/secretbox/secretbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"

namespace quillmere::secretbox {

const Error kErrUnreadable =
    Error::Fixed("secretbox: secret unreadable with the current key; it must be provided again");
const Error kErrKeyFileTooOpen = Error::Fixed(
    "secretbox: the key file is readable by other users; restrict it to the server's user (chmod 600)");

namespace {

// The newest error of OpenSSL's queue (the queue is emptied), or what when it is empty.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(buf);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr size_t kMaxValue = 1u << 30;

}  // namespace

struct Box::Cipher {
  EVP_CIPHER* aead = nullptr;
  std::array<uint8_t, kKeySize> key{};

  ~Cipher() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(aead);
  }
};

Box::Box(std::unique_ptr<Cipher> c) : cipher_(std::move(c)) {}
Box::~Box() = default;

Result<std::shared_ptr<const Box>> Box::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return Fail(Errorf("secretbox: key must be %d bytes, got %d", kKeySize, key.size()));
  auto c = std::make_unique<Cipher>();
  c->aead = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c->aead == nullptr) return Fail(Errorf("secretbox: cipher: %w", SslError("AES-256-GCM unavailable")));
  std::copy(key.begin(), key.end(), c->key.begin());
  // Set the key up once so that a provider refusing it is reported here, not at each seal.
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), c->aead, c->key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceSize)) {
    return Fail(Errorf("secretbox: gcm: %w", SslError("cannot set the key up")));
  }
  return std::shared_ptr<const Box>(new Box(std::move(c)));
}

Result<Bytes> Box::Seal(std::span<const uint8_t> plain, std::span<const uint8_t> ad) const {
  // OpenSSL counts in int; stored secrets are far smaller.
  if (plain.size() > kMaxValue || ad.size() > kMaxValue) return Fail(Error::New("secretbox: gcm: value too large"));
  Bytes out(kOverhead + plain.size());
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  TRY_WRAP(RandomBytes(std::span(nonce, kNonceSize)), "secretbox: nonce: %w");
  uint8_t* body = nonce + kNonceSize;

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_->aead, cipher_->key.data(), nonce, nullptr) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, body + plain.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Errorf("secretbox: gcm: %w", SslError("encryption failed")));
  }
  return out;
}

std::array<uint8_t, 32> Box::DeriveKey(std::string_view label) const {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  static constexpr uint8_t kEmpty = 0;
  const auto* msg = label.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(label.data());
  if (HMAC(EVP_sha256(), cipher_->key.data(), static_cast<int>(cipher_->key.size()), msg, label.size(), out.data(),
           &n) == nullptr ||
      n != out.size()) {
    // HMAC-SHA256 over a few bytes fails only when the library is broken.
    std::fprintf(stderr, "fatal error: secretbox: HMAC-SHA256 unavailable\n");
    std::abort();
  }
  return out;
}

Result<Bytes> Box::Open(std::span<const uint8_t> sealed, std::span<const uint8_t> ad) const {
  if (sealed.size() < kOverhead || sealed[0] != kVersion || sealed.size() > kMaxValue || ad.size() > kMaxValue) {
    return Fail(kErrUnreadable);
  }
  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* body = nonce + kNonceSize;
  size_t len = sealed.size() - kOverhead;
  // The tag is handed to OpenSSL through a non-const pointer; give it a copy.
  std::array<uint8_t, kTagSize> tag;
  std::copy_n(body + len, kTagSize, tag.begin());

  Bytes out(len);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher_->aead, cipher_->key.data(), nonce, nullptr) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  if (!ok) {
    // Whatever failed, the caller learns only that the value does not open.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(kErrUnreadable);
  }
  return out;
}

Bytes AD(std::string_view table, std::string_view column, std::span<const uint8_t> row_key) {
  Bytes out;
  out.reserve(table.size() + column.size() + 2 + row_key.size());
  out.insert(out.end(), table.begin(), table.end());
  out.push_back('/');
  out.insert(out.end(), column.begin(), column.end());
  out.push_back('/');
  out.insert(out.end(), row_key.begin(), row_key.end());
  return out;
}

// ---- key files ----

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now and reports the error of close.
  int Close() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

Status WriteAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    b = b.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads the key file at path. A read error (a missing file among them) is returned as it
// is; a file of another size is an error naming the file; a file that group or others may
// read is returned with kErrKeyFileTooOpen as its warning.
Result<KeyFile> ReadKeyFile(const std::string& path, std::string_view name, size_t size) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (f.fd < 0) return Fail(Error::PathErrno("open", path, errno));
  // Read one byte more than expected to see a file that is too long; the length reported
  // for a longer file is its full size.
  Bytes key(size + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      OPENSSL_cleanse(key.data(), key.size());
      return Fail(Error::PathErrno("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  bool have_stat = ::fstat(f.fd, &st) == 0;
  if (got != size) {
    OPENSSL_cleanse(key.data(), key.size());
    uint64_t found = got;
    if (have_stat && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > found) found = st.st_size;
    return Fail(Errorf("secretbox: key file %s has %d bytes, expected %d; restore it from a backup", name, found,
                       size));
  }
  key.resize(size);
  KeyFile out{std::move(key), Error()};
  if (have_stat && (st.st_mode & 077) != 0) out.warning = kErrKeyFileTooOpen;
  return out;
}

// Creates path only if it does not exist, writes the key and flushes it; a file left half
// written by a failure is removed.
Status WriteExclusive(const std::string& path, std::span<const uint8_t> key) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (f.fd < 0) return Fail(Error::PathErrno("open", path, errno));
  Status w = WriteAll(f.fd, key);
  if (w && ::fsync(f.fd) != 0) w = Fail(Error::PathErrno("sync", path, errno));
  if (!w) {
    f.Close();
    ::unlink(path.c_str());
    return w;
  }
  if (f.Close() != 0) return Fail(Error::PathErrno("close", path, errno));
  return Ok();
}

bool Unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

Result<KeyFile> LoadOrCreateFile(std::string_view dir, std::string_view name, size_t size) {
  const std::string dir_s(dir);
  const std::string final_path = path::JoinPath(dir, name);

  Result<KeyFile> existing = ReadKeyFile(final_path, name, size);
  if (existing || ErrnoOf(existing.error()) != ENOENT) return existing;

  Bytes key(size);
  TRY_WRAP(RandomBytes(key), "secretbox: generate key: %w");

  // The key is written in full under a temporary name and only then put in place, so that
  // no other process ever reads a partly written key.
  std::string tmp_path;
  int tmp_fd = -1;
  for (int attempt = 0; attempt < 100 && tmp_fd < 0; ++attempt) {
    std::array<uint8_t, 6> r;
    TRY_WRAP(RandomBytes(r), "secretbox: create key: %w");
    std::string suffix;
    for (uint8_t b : r) suffix += Sprintf("%02x", b);
    tmp_path = path::JoinPath(dir, Sprintf(".%s-%s", name, suffix));
    tmp_fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (tmp_fd < 0 && errno != EEXIST) break;
  }
  if (tmp_fd < 0) return Fail(Errorf("secretbox: create key: %w", Error::PathErrno("open", tmp_path, errno)));
  Fd tmp(tmp_fd);
  // The temporary name goes on every way out, success included.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_tmp{tmp_path};

  if (::fchmod(tmp.fd, 0600) != 0 && !Unsupported(errno)) {
    return Fail(Errorf("secretbox: key permissions: %w", Error::PathErrno("chmod", tmp_path, errno)));
  }
  if (Status w = WriteAll(tmp.fd, key); !w) return Fail(Errorf("secretbox: write key: %w", w.error()));
  if (::fsync(tmp.fd) != 0) return Fail(Errorf("secretbox: sync key: %w", Error::PathErrno("sync", tmp_path, errno)));
  if (tmp.Close() != 0) return Fail(Errorf("secretbox: close key: %w", Error::PathErrno("close", tmp_path, errno)));

  // A hard link never replaces an existing file: exactly one creator wins.
  int r;
  do {
    r = ::link(tmp_path.c_str(), final_path.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EEXIST) return ReadKeyFile(final_path, name, size);
    // A filesystem without hard links: move the finished file into place, again without
    // replacing a file that another process put there first.
    r = ::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EEXIST) return ReadKeyFile(final_path, name, size);
    if (r != 0) {
      // Nor an exclusive rename: create the final file exclusively. Another process that
      // loses this race may find the file still being written; it waits for the full key.
      Status w = WriteExclusive(final_path, key);
      if (!w && ErrnoOf(w.error()) == EEXIST) {
        Result<KeyFile> theirs = ReadKeyFile(final_path, name, size);
        for (int i = 0; i < 50 && !theirs && ErrnoOf(theirs.error()) == 0; ++i) {
          ::usleep(20000);
          theirs = ReadKeyFile(final_path, name, size);
        }
        return theirs;
      }
      if (!w) return Fail(Errorf("secretbox: install key: %w", w.error()));
    }
  }
  // The key is already safe in its file, and some filesystems cannot sync a folder.
  (void)SyncDir(dir_s.empty() ? std::string(".") : dir_s);
  return KeyFile{std::move(key), Error()};
}

Result<KeyFile> LoadOrCreateKey(std::string_view data_dir) {
  return LoadOrCreateFile(data_dir, kKeyFileName, kKeySize);
}

Result<KeyFile> LoadOrCreateRestricted(std::string_view dir, std::string_view name, size_t size) {
  KeyFile kf = TRY(LoadOrCreateFile(dir, name, size));
  if (!Is(kf.warning, kErrKeyFileTooOpen)) return kf;
  std::string p = path::JoinPath(dir, name);
  if (::chmod(p.c_str(), 0600) != 0) {
    int e = errno;
    OPENSSL_cleanse(kf.key.data(), kf.key.size());
    return Fail(Errorf("%w: %w", kErrKeyFileTooOpen, Error::PathErrno("chmod", p, e)));
  }
  return kf;
}

Result<std::shared_ptr<const Box>> LoadServerBox(std::string_view data_dir, const logging::Logger& log) {
  KeyFile kf = TRY_WRAP(LoadOrCreateRestricted(data_dir, kKeyFileName, kKeySize), "secrets key: %w");
  if (kf.warning) {
    log.Warn("secrets key file is too open", logging::String("file", path::JoinPath(data_dir, kKeyFileName)),
             logging::Any("warning", kf.warning), logging::String("action", "restricted to mode 0600"));
  }
  Result<std::shared_ptr<const Box>> box = Box::New(kf.key);
  OPENSSL_cleanse(kf.key.data(), kf.key.size());
  if (!box) return Fail(Errorf("secrets key: %w", box.error()));
  return box;
}

}  // namespace quillmere::secretbox
