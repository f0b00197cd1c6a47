#include "app/sync.hpp"

#include <algorithm>

#include "app/page_rules.hpp"
#include "app/problems.hpp"
#include "app/quit.hpp"
#include "app/tray_note.hpp"
#include "app/welcome.hpp"
#include "config/current.hpp"
#include "dist/manifest.hpp"
#include "updater/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {
namespace {

bool inCall(Desktop& d) {
  return d.hub && d.hub->InCall();
}

// Waits while a call is in progress; false when the controller ends meanwhile.
bool waitForNoCall(Desktop& d) {
  while (inCall(d)) {
    if (d.stop.context().waitFor(d.sync.poll)) return false;
  }
  // The loop does not look at the stop context when no call is running, so it is checked here.
  // True holds only for this moment: a call may begin right after.
  return !d.stop.context().done();
}

}  // namespace

void syncDist(Desktop& d, const std::string& reason, const std::vector<std::string>& wanted) {
  std::lock_guard lock(d.sync.mu);
  const auto s = d.hub ? d.hub->Session() : std::nullopt;
  if (!s) return;
  const bool wantCert =
      d.certs->NeedsRenewal() || std::find(wanted.begin(), wanted.end(), "cert") != wanted.end();
  auto m = dist::Fetch(d.stop.context().withTimeout(d.sync.deadline), s->BaseURL, s->Token, s->Uniq,
                       wantCert, d.version);
  if (!m) {
    const auto& refusal = m.error().refusal;
    if (refusal && refusal->Code == "INVALID_TOKEN") {
      if (d.hub->Session() != s) return;
      if (inCall(d)) {
        if (!d.sync.closeAfterCall.exchange(true)) {
          log::line("oturum geçersiz — görüşme bitince kapatılacak");
          d.spawn([&d] {
            if (!waitForNoCall(d)) return;
            d.sync.closeAfterCall = false;
            syncDist(d, "görüşme bitti", {});
          });
        }
        return;
      }
      log::line(
          "oturum geçersiz (CRM ya da Dovrel'ten çıkış yapılmış olabilir) — uygulama oturumu "
          "kapatıldı");
      endSession(d, true);
      return;
    }
    log::f("dağıtım bildirimi alınamadı ({}): {}", reason, m.error().text());
    return;
  }

  // Something new, or a sync that was asked for: stopped pages are tried again.
  bool fresh = !wanted.empty() || m->Cert.has_value();
  if (m->Config != d.base.LoadManaged()) {
    fresh = true;
    (void)d.base.SaveManaged(m->Config);
    auto next = std::make_shared<const config::Config>(d.base.WithManaged(m->Config));
    config::publish(next);
    log::f("sunucu ayarı uygulandı: port={} yerel ad={} izinli={} gateway={}", next->Port(),
           next->LocalHost, next->AllowedOrigins.size(), next->Gateways.size());
    if (next->Listen != d.listenAddr) {
      restartWhenIdle(d, "yerel port değişti " + d.listenAddr + " → " + next->Listen);
    }
  }

  if (m->Cert) {
    if (auto st = d.certs->Set(m->Cert->Cert, m->Cert->Key); !st) {
      log::f("sunucudan gelen sertifika kullanılamadı: {}", st.error().text());
    } else {
      log::f("yerel sertifika güncellendi (bitiş {})", text::dayText(d.certs->NotAfter()));
    }
  } else if (wantCert) {
    log::line("sunucuda yerel sertifika tanımlı değil");
  }

  if (m->Config.Update != "off" && m->Update && d.upd) d.upd->Offer(Context(), m->Update);
  if (fresh) rearmPages(d);
}

// Waits first, so its first sync comes one period after it starts; a stop ends the loop.
void syncPeriodically(Desktop& d) {
  while (!d.stop.context().waitFor(d.sync.period))
    syncDist(d, "periyodik", {});
}

void restartWhenIdle(Desktop& d, const std::string& reason, std::function<void()> failed) {
  if (d.sync.restarting.exchange(true)) return;
  d.spawn([&d, reason, failed] {
    if (!waitForNoCall(d)) return;
    // The successor starts in the should-quit hook, once the quit is certain: a quit refused
    // for a call that began meanwhile leaves nothing behind.
    Successor next;
    next.start = [&d, reason]() -> Status {
      log::f("yeniden başlatılıyor: {}", reason);
      auto exe = d.sync.exe.empty() ? updater::executablePath()
                                    : Result<std::filesystem::path>(d.sync.exe);
      if (!exe) return fail("yeniden başlatılamadı: " + exe.error().text());
      return d.ops.relaunch(*exe, d.sync.relaunchArgs);
    };
    next.failed = [&d, failed](const Error& e) {
      log::line(e.text());  // "yeniden başlatılamadı: …", from the relaunch
      d.sync.restarting = false;
      if (failed) failed();
    };
    next.declined = [&d, reason, failed] {
      // The operator stays in the call: the restart waits for the next moment without one.
      d.sync.restarting = false;
      restartWhenIdle(d, reason, failed);
      log::f("yeniden başlatma görüşme bitimine ertelendi: {}", reason);
    };
    quitInto(d, std::move(next));
  });
}

void endSession(Desktop& d, bool repair) {
  if (auto st = session::Clear(*d.ops.store); !st) {
    log::f("oturum kaydı silinemedi (açılışta geri yüklenebilir): {}", st.error().text());
  }
  if (d.hub) d.hub->Unpair(repair);
  if (d.loader) d.loader->Reset();
  d.shell.SetURL(Win::Panel, welcomePage(d));
}

void onPaired(Desktop& d, const session::Session& s) {
  if (auto st = session::Save(s, *d.ops.store); !st) {
    log::f("oturum saklanamadı: {}", st.error().text());
  } else {
    clearProblem(d, kProblemKeyring);  // the store answers now
  }
  // A new pairing: stopped pages are tried again; the panel is loaded below (or by the restart),
  // and until it is the welcome page says that the operator is paired.
  rearmPages(d, true);
  auto load = [&d] {
    refreshWelcome(d);
    d.spawn([&d] { d.loader->Try(); });
    d.spawn([&d] { syncDist(d, "eşleşme", {}); });
  };
  for (const auto& origin : config::cfg()->InsecureLocalOrigins({s.BaseURL})) {
    if (!d.secureAtStart.contains(origin)) {
      // Without the restart the panel still loads here; only its microphone waits for one.
      restartWhenIdle(d, "mikrofon izni için yeni iç ağ adresi: " + origin, [&d, load] {
        showNote(d, kMicRestartNote, kMicRestartNoteTime);
        load();
      });
      return;
    }
  }
  load();
}

void onLearnOrigin(Desktop& d, const std::string& origin) {
  if (auto st = d.base.AddLearned(origin); !st) {
    log::f("site kaydedilemedi: {}", st.error().text());
    return;
  }
  // The managed settings are laid over the base again, or the published configuration would lose
  // them.
  config::publish(std::make_shared<const config::Config>(d.base.WithManaged(d.base.LoadManaged())));
  log::f("site eşleşmeyle tanındı ve kaydedildi: {}", origin);
}

void onRefresh(Desktop& d, const std::vector<std::string>& wanted) {
  log::f("sunucu tetiği: {}", text::listText(wanted));
  // Spawned so that the caller does not wait for the fetch; "cert" in `wanted` requests the
  // certificate even when no renewal is due.
  d.spawn([&d, wanted] { syncDist(d, "tetik", wanted); });
}

void onRelogin(Desktop& d) {
  if (!d.hub || !d.hub->Session()) return;
  // Unlike a refused token, this request is not kept until the call ends.
  if (d.hub->InCall()) {
    log::line("panel bağlantı sıfırlama istedi: görüşme sürüyor, oturum kapatılmadı");
    return;
  }
  log::line("panel bağlantı sıfırlama istedi: oturum kapatılıyor, yeni eşleşme bekleniyor");
  endSession(d, true);
}

}  // namespace dovrel::app
