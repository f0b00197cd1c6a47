// Dovrel's desktop tests on GNOME Shell: reads the notification banner on the screen, clicks
// one of its buttons as the pointer would, and takes a screenshot of the whole screen, over
// com.kestrane.DovrelTest on the session bus. Also leaves the overview that the shell opens at
// its start, as a user's first click would, and takes away the notifications shown so far.
const { Gio, GLib, Shell, St } = imports.gi;
const Main = imports.ui.main;

const kInterface = `<node>
  <interface name="com.kestrane.DovrelTest">
    <method name="Badges"><arg type="s" direction="out"/></method>
    <method name="Banner"><arg type="s" direction="out"/></method>
    <method name="Clear"/>
    <method name="Click"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>`;

function buttons(banner) {
  if (!banner || !banner._buttonBox) return [];
  return banner._buttonBox.get_children();
}

class Service {
  // The count badges on the screen (the dock's on its launchers) as a JSON list of their texts.
  Badges() {
    const texts = [];
    const walk = actor => {
      if (actor instanceof St.Label && actor.has_style_class_name('notification-badge') &&
          actor.is_mapped())
        texts.push(actor.text);
      for (const child of actor.get_children())
        walk(child);
    };
    walk(global.stage);
    return JSON.stringify(texts);
  }

  // The banner on the screen as JSON text (title, body, button labels); empty without one.
  Banner() {
    const banner = Main.messageTray._banner;
    if (!banner || !banner.notification) return '';
    const n = banner.notification;
    return JSON.stringify({
      title: n.title || '',
      body: n.bannerBodyText || '',
      buttons: buttons(banner).map(b => b.label),
    });
  }

  // Takes away every notification shown so far (the shell's own at its start among them).
  Clear() {
    for (const source of Main.messageTray.getSources())
      source.destroy();
  }

  Click(label) {
    const button = buttons(Main.messageTray._banner).find(b => b.label === label);
    if (!button) return false;
    button.emit('clicked', 1);
    return true;
  }

  ScreenshotAsync(params, invocation) {
    const [path] = params;
    const shot = new Shell.Screenshot();
    const stream = Gio.File.new_for_path(path).replace(null, false, Gio.FileCreateFlags.NONE, null);
    shot.screenshot(false, stream, (o, result) => {
      let ok = false;
      try {
        shot.screenshot_finish(result);
        ok = true;
      } catch (e) {
        logError(e, 'dovrel-test: screenshot');
      }
      stream.close(null);
      invocation.return_value(new GLib.Variant('(b)', [ok]));
    });
  }
}

class Extension {
  enable() {
    this._object = Gio.DBusExportedObject.wrapJSObject(kInterface, new Service());
    this._object.export(Gio.DBus.session, '/com/kestrane/DovrelTest');
    const leave = () => {
      Main.overview.hide();
      this._name = Gio.bus_own_name(Gio.BusType.SESSION, 'com.kestrane.DovrelTest',
                                    Gio.BusNameOwnerFlags.NONE, null, null, null);
    };
    if (Main.layoutManager._startingUp)
      this._started = Main.layoutManager.connect('startup-complete', leave);
    else
      leave();
  }

  disable() {
    if (this._started) Main.layoutManager.disconnect(this._started);
    if (this._name) Gio.bus_unown_name(this._name);
    this._object.unexport();
    this._object = null;
  }
}

function init() {
  return new Extension();
}
