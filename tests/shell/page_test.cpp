// The shell's pages on a real desktop: permissions by origin, the main frame's navigations and
// new windows, plain-http origins made secure in the renderers, and the context menu.
#include "shell_fixture.hpp"

using namespace dovrel::shelltest;

namespace {

TEST(Permissions, OnlyTheSessionsOriginGetsMicrophoneAndNotifications) {
  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  // First on the page the window was created with (the answers hold as well after the window
  // has been hidden, shown and navigated many times: run with --gtest_repeat=2).
  ASSERT_TRUE(waitFor([] {
    return eval(Win::Panel, "location.href + ' ' + document.readyState", 3s) ==
           "ok:dovrel://localhost/?platform=linux complete";
  }));
  struct Kind {
    const char* what;
    const char* js;
  } kinds[] = {
      {"microphone",
       "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { s.getTracks().forEach(t => "
       "t.stop()); return s.getAudioTracks().length; })"},
      {"camera", "navigator.mediaDevices.getUserMedia({video: true})"},
      {"microphone and camera", "navigator.mediaDevices.getUserMedia({audio: true, video: true})"},
      {"geolocation",
       "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('position'), e => "
       "r(e.code)))"},
      {"notifications", "Notification.requestPermission()"},
  };
  const std::vector<std::string> granted = {"ok:1", "err:NotAllowedError", "err:NotAllowedError",
                                            "ok:1", "ok:granted"};
  const std::vector<std::string> refused = {"err:NotAllowedError", "err:NotAllowedError",
                                            "err:NotAllowedError", "ok:1", "ok:denied"};
  struct Page {
    const char* what;
    Win win;
    std::string url;  // empty: the page in place
    const std::vector<std::string>& want;
  } pages[] = {
      {"the program's own page in the panel window", Win::Panel, "", refused},
      {"the session's origin", Win::Panel, gSessionOrigin + "/", granted},
      {"another origin", Win::Panel, gOtherOrigin + "/", refused},
      {"the call window's own page", Win::Call, "/call.html", refused},
  };
  for (const auto& page : pages) {
    // A hidden page's position requests wait until it is shown.
    shell().Show(page.win);
    if (!page.url.empty()) {
      ASSERT_NO_FATAL_FAILURE(load(page.win, page.url));
    }
    for (std::size_t i = 0; i < std::size(kinds); ++i)
      EXPECT_EQ(eval(page.win, kinds[i].js), page.want[i]) << page.what << ": " << kinds[i].what;
  }
  shell().Hide(Win::Call);
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  load(Win::Call, "/?platform=linux");
}

TEST(Navigation, TheMainFrameStaysAndNewWindowsNeverOpen) {
  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  shell().Show(Win::Panel);
  ASSERT_NO_FATAL_FAILURE(load(Win::Panel, gSessionOrigin + "/"));
  gGuard = true;
  takeNavigations();
  const std::string away = gOtherOrigin + "/away";
  using N = app::Navigation;
  auto asked = [](const std::string& url, N how) {
    return waitFor([&] {
      for (const auto& [u, h] : takeNavigations())
        if (u == url && h == how) return true;
      return false;
    });
  };
  // A script's navigation and a redirect: asked as neither link nor new window, and refused.
  eval(Win::Panel, "location.href = '" + away + "', 1");
  EXPECT_TRUE(asked(away, N::Other)) << "script";
  eval(Win::Panel, "location.href = '" + gSessionOrigin + "/redirect', 1");
  EXPECT_TRUE(asked(away + "?from=redirect", N::Other)) << "redirect";
  // A script's window.open and target=_blank, without a gesture of the operator's: asked as a
  // script's new window; none opens.
  eval(Win::Panel, "window.open('" + away + "?open=1'), 1");
  EXPECT_TRUE(asked(away + "?open=1", N::ScriptWindow)) << "window.open";
  eval(Win::Panel,
       "(() => { const a = document.createElement('a'); a.href = '" + away +
           "?blank=1'; a.target = '_blank'; document.body.append(a); a.click(); return 1; })()");
  EXPECT_TRUE(asked(away + "?blank=1", N::ScriptWindow)) << "target=_blank";
  // A link that the operator clicks: asked as a link.
  eval(Win::Panel, "(() => { const a = document.createElement('a'); a.id = 'away'; a.href = '" +
                       away +
                       "?link=1'; a.textContent = 'bağlantı'; a.style = 'position:fixed;left:0;"
                       "top:0;width:300px;height:200px;display:block;background:#ff0'; "
                       "document.body.append(a); return 1; })()");
  const XGeometry g = xgeometry(Win::Panel);
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?link=1", N::Link)) << "clicked link";
  // The same link with target=_blank, and a window.open of the click's own handler: new windows
  // of the operator's gesture.
  eval(Win::Panel, "(() => { const a = document.getElementById('away'); a.href = '" + away +
                       "?clickedblank=1'; a.target = '_blank'; return 1; })()");
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?clickedblank=1", N::NewWindow)) << "clicked target=_blank";
  eval(Win::Panel,
       "(() => { const a = document.getElementById('away'); a.removeAttribute('href');"
       " a.onclick = () => window.open('" +
           away + "?clickedopen=1'); return 1; })()");
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?clickedopen=1", N::NewWindow)) << "window.open of a click";
  // Nothing moved the panel off its page, and no other window came up.
  EXPECT_EQ(eval(Win::Panel, "location.href"), "ok:" + gSessionOrigin + "/");
  EXPECT_EQ(run("xdotool search --onlyvisible --name '^Dovrel' 2>/dev/null | wc -l"), "1\n");
  gGuard = false;
  ASSERT_NO_FATAL_FAILURE(welcomePage());
}

TEST(SecureContext, ListedPrivateHttpOriginIsSecureInRenderers) {
  // The engine has read its arguments: the processes the program starts do not inherit them.
  EXPECT_TRUE(onUI<bool>([] {
    return shell().page(Win::Call) && !qEnvironmentVariableIsSet(dovrel::shell::kFlagsVariable);
  }));
  if (gListedOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  struct Case {
    std::string origin;
    const char* want;
  } cases[] = {{gListedOrigin, "ok:true"}, {gUnlistedOrigin, "ok:false"}};
  for (const auto& c : cases) {
    load(Win::Call, c.origin + "/");
    EXPECT_EQ(eval(Win::Call, "window.isSecureContext"), c.want) << c.origin;
  }
  load(Win::Call, "/?platform=linux");
}

// The engine's own English context menu never shows: none on the program's own pages, and on
// another page only the edit actions, in Turkish, where text is editable or selected.
TEST(ContextMenu, NoneOnOwnPagesAndOnlyTurkishEditActionsElsewhere) {
  shell().Show(Win::Panel);
  const auto popupTexts = [] {
    return onUI<std::vector<std::string>>([] {
      std::vector<std::string> out;
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (auto* a : menu->actions())
          out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " (kapalı)"));
      }
      return out;
    });
  };
  const auto closePopup = [] {
    shell().RunOnUI([] {
      if (auto* w = QApplication::activePopupWidget()) w->close();
    });
  };
  const auto rightClick = [](int x, int y) {
    run("xdotool mousemove --window " + std::to_string(xid(Win::Panel)) + " " + std::to_string(x) +
        " " + std::to_string(y) + " sleep 0.2 click 3");
  };
  const std::string field =
      "document.body.insertAdjacentHTML('beforeend', '<input id=t value=metin style=\"position:"
      "fixed;left:0;top:60px;width:300px;height:60px\">'), 1";
  // On the program's own page: not even in a text field. The view's request for a menu is
  // counted after the shell's own answer to it, which would have opened the menu by then.
  const auto asked = std::make_shared<std::atomic<int>>(0);
  const auto counting = onUI<QMetaObject::Connection>([asked] {
    auto* view = shell().widget(Win::Panel)->findChild<QWebEngineView*>();
    return QObject::connect(view, &QWidget::customContextMenuRequested, view,
                            [asked] { ++*asked; });
  });
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  eval(Win::Panel, field);
  rightClick(100, 90);
  EXPECT_TRUE(waitFor([&] { return asked->load() == 1; }));
  shell().RunOnUI([&] { QObject::disconnect(counting); });
  EXPECT_EQ(popupTexts(), std::vector<std::string>{});
  closePopup();

  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  ASSERT_NO_FATAL_FAILURE(load(Win::Panel, gSessionOrigin + "/"));
  eval(Win::Panel,
       "document.body.innerHTML = '<p id=p style=\"position:fixed;left:0;top:200px;margin:0;"
       "font-size:20px\">düz metin</p>', 1");
  eval(Win::Panel, field);
  rightClick(100, 90);  // in the text field: the four edit actions
  std::vector<std::string> got;
  EXPECT_TRUE(waitFor([&] { return !(got = popupTexts()).empty(); }, 10s));
  EXPECT_EQ(got, (std::vector<std::string>{"Kes (kapalı)", "Kopyala (kapalı)", "Yapıştır",
                                           "Tümünü seç"}));
  closePopup();
  // Plain text, not selected: nothing; selected: only copying.
  rightClick(20, 210);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(popupTexts(), std::vector<std::string>{});
  closePopup();
  eval(Win::Panel, "getSelection().selectAllChildren(document.getElementById('p')), 1");
  rightClick(20, 210);
  EXPECT_TRUE(waitFor([&] { return !(got = popupTexts()).empty(); }, 10s));
  EXPECT_EQ(got, std::vector<std::string>{"Kopyala"})
      << eval(Win::Panel, "getSelection().toString()");
  closePopup();
  ASSERT_NO_FATAL_FAILURE(welcomePage());
}

}  // namespace
