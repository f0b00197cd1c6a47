/*
 * Turns an errno value into a sentence by searching a constant table, with the C library's text as
 * the fallback. No state is kept and errno itself is not read here, so the caller hands over the
 * value before another call can overwrite it.
 */
#include "util/syserr.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace dovrel::syserr {
namespace {

struct Entry {
  int errnum;
  const char* text;
};

// Searched from the top and the first match wins: a second entry for the same number would never
// be reached. The order has no other meaning.
constexpr Entry kTexts[] = {
    {ENOENT, "böyle bir dosya ya da dizin yok"},
    {EACCES, "erişim izni yok"},
    {EPERM, "işleme izin verilmiyor"},
    {EEXIST, "dosya zaten var"},
    {ENOTDIR, "bir dizin değil"},
    {EISDIR, "bir dizin"},
    {EROFS, "dosya sistemi salt okunur"},
    {ENOSPC, "aygıtta yer kalmadı"},
    {EDQUOT, "disk kotası doldu"},
    {EMFILE, "açık dosya sayısı sınırda"},
    {ENFILE, "sistemdeki açık dosya sayısı sınırda"},
    {ENAMETOOLONG, "dosya adı çok uzun"},
    {ELOOP, "çok fazla sembolik bağ"},
    {ENOTEMPTY, "dizin boş değil"},
    {EBUSY, "aygıt ya da kaynak meşgul"},
    {EIO, "giriş/çıkış hatası"},
    {ENOMEM, "bellek yetmedi"},
    {EINVAL, "geçersiz değişken"},
    {EAGAIN, "kaynak geçici olarak kullanılamıyor"},
    {EINTR, "sistem çağrısı kesildi"},
    {ETXTBSY, "dosya çalışıyor, değiştirilemez"},
    {ESRCH, "böyle bir süreç yok"},
    {ECHILD, "alt süreç yok"},
    {ENOEXEC, "çalıştırılabilir bir dosya değil"},
    {EADDRINUSE, "adres zaten kullanımda"},
    {EADDRNOTAVAIL, "istenen adres bu makinede yok"},
    {ECONNREFUSED, "bağlantı reddedildi"},
    {ECONNRESET, "bağlantı karşı taraftan koparıldı"},
    {ECONNABORTED, "bağlantı yarıda kesildi"},
    {ETIMEDOUT, "bağlantı zaman aşımına uğradı"},
    {EPIPE, "karşı taraf bağlantıyı kapattı"},
    {ENETUNREACH, "ağa ulaşılamıyor"},
    {ENETDOWN, "ağ kapalı"},
    {EHOSTUNREACH, "sunucuya ulaşılamıyor"},
    {ENOTCONN, "bağlantı kurulmamış"},
    {EAFNOSUPPORT, "adres ailesi desteklenmiyor"},
    {EPROTO, "protokol hatası"},
    {EMSGSIZE, "ileti çok uzun"},
};

}  // namespace

std::string text(int errnum) {
  for (const auto& e : kTexts) {
    if (e.errnum == errnum) return e.text;
  }
  // The system's text may lie in this buffer, so it has to live until fmt::format has copied it
  // into the result.
  char buf[256];
  // GNU strerror_r: returns the text, in buf or a static string.
  const char* system = strerror_r(errnum, buf, sizeof buf);
  // ERANGE, for example, has no entry; on Linux it is 34, so the text starts with "sistem hatası
  // 34 (".
  return fmt::format("sistem hatası {} ({})", errnum, system);
}

}  // namespace dovrel::syserr
