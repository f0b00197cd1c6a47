// The release download: status, temporary file, size and digest checks, rename.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "dist/release.hpp"
#include "http/client.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace dovrel::dist {
namespace fs = std::filesystem;

namespace {

// The temporary file and the running digest of one download.
struct Sink {
  // Appended to the final path by Download before the file is opened. open, write and discard use
  // it as it stands, so it must not change while fd is open.
  fs::path path;
  int fd = -1;
  // May hold null when OpenSSL cannot allocate a context; open tests for that before the first
  // use.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::int64_t limit = 0;  // Size + 1: one byte more shows that the body is too long
  std::int64_t copied = 0;
  std::optional<Error> err;  // the copy's own error (open, write)

  // Covers each early return of Download after the file was opened: the partial file goes with the
  // object. Once close has set fd to -1, this does nothing.
  ~Sink() { discard(); }

  // Starts file and digest together. If the digest fails after the file was created, fd stays set
  // and discard still removes the file. O_TRUNC empties a leftover of an earlier run.
  bool open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
      err = Error(files::osErrorText("open", path, errno));
      return false;
    }
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
      err = Error("SHA-256 başlatılamadı");
      return false;
    }
    return true;
  }

  // Takes one chunk of the body and returns false once the limit is reached or a write fails. With
  // a release size of 10 the limit is 11: at 8 bytes copied, a chunk of 5 is cut to 3, copied
  // becomes 11, and the size check in Download then refuses the file.
  bool write(std::string_view chunk) {
    if (static_cast<std::int64_t>(chunk.size()) > limit - copied) {
      chunk = chunk.substr(0, static_cast<std::size_t>(limit - copied));
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    // write may take only part of the chunk, so the rest is offered again; an interrupted call is
    // repeated.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error(files::osErrorText("write", path, errno));
        return false;
      }
      copied += n;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return copied < limit;
  }

  // Finishes the digest context, so it is called once, after the last write.
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    return text::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Closes and deletes the temporary file, if it was created.
  void discard() {
    if (fd < 0) return;
    close();
    ::unlink(path.c_str());
  }
};

}  // namespace

Result<fs::path> Download(const Context& ctx, const Release& release, const PublicKey& pub,
                          const fs::path& dir, std::chrono::milliseconds timeout) {
  // Must come before the file name is built: it limits Version to digits and dots, so the name
  // holds no path separator. It also bounds Size, so Size + 1 cannot overflow.
  if (auto st = release.Verify(pub); !st) return fail(st.error());
  if (auto st = files::makeDirs(dir, 0700); !st) return fail(st.error());

  const fs::path final = dir / releaseFileName(release.Version);
  Sink sink;
  sink.path = final;
  sink.path += ".download";
  sink.limit = release.Size + 1;

  long status = 0;
  http::Request req;
  req.method = "GET";
  req.url = release.URL;
  req.timeout = timeout;
  http::StreamHandlers handlers;
  handlers.onStatus = [&](long code, const std::string&) {
    status = code;
    // The file is created only after a 200, so an error page never reaches the disk.
    return code == 200 && sink.open();
  };
  handlers.sink = [&](std::string_view chunk) { return sink.write(chunk); };

  auto resp = http::stream(ctx, req, handlers);
  if (!resp) return fail(resp.error());  // the sink deletes a started file
  if (status == 0) status = resp->status;
  if (status != 200) return fail(fmt::format("indirme hatası (HTTP {})", status));
  if (sink.err) return fail(*sink.err);
  // A 200 can also come from the response alone, without the handler having run; the steps below
  // need an open descriptor.
  if (sink.fd < 0) return fail(fmt::format("indirme hatası (HTTP {})", status));

  if (sink.copied != release.Size) {
    return fail(fmt::format("boyut tutmadı ({} / {})", sink.copied, release.Size));
  }
  if (sink.digest() != text::asciiLower(release.SHA256)) return fail("dosya özeti tutmadı");

  // Executable for everyone, as an installed program is; on disk before it gets its name.
  if (::fchmod(sink.fd, 0755) != 0) return fail(files::osErrorText("chmod", sink.path, errno));
  if (::fsync(sink.fd) != 0) return fail(files::osErrorText("sync", sink.path, errno));
  // From here the destructor no longer deletes anything, so a failed rename has to remove the
  // temporary file itself.
  sink.close();
  if (::rename(sink.path.c_str(), final.c_str()) != 0) {
    Error e(files::osErrorText("rename", sink.path, errno));
    ::unlink(sink.path.c_str());
    return fail(e);
  }
  return final;
}

}  // namespace dovrel::dist
