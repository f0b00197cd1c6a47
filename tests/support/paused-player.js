// A media player of the operator's own that sits paused (a music player, a browser tab), as
// gjs runs it on the session bus as org.mpris.MediaPlayer2.paused: the desktop's media keys
// prefer it while the program is not playing. Each of its key methods is one line on stdout.
//   gjs paused-player.js [NAME [STATUS]]   (org.mpris.MediaPlayer2.NAME, "Paused" by default)
const { Gio, GLib } = imports.gi;

const kRoot = `<node><interface name="org.mpris.MediaPlayer2">
  <method name="Raise"/><method name="Quit"/>
  <property name="CanQuit" type="b" access="read"/>
  <property name="CanRaise" type="b" access="read"/>
  <property name="HasTrackList" type="b" access="read"/>
  <property name="Identity" type="s" access="read"/>
  <property name="SupportedUriSchemes" type="as" access="read"/>
  <property name="SupportedMimeTypes" type="as" access="read"/>
</interface></node>`;
const kPlayer = `<node><interface name="org.mpris.MediaPlayer2.Player">
  <method name="Play"/><method name="Pause"/><method name="PlayPause"/><method name="Stop"/>
  <method name="Next"/><method name="Previous"/>
  <property name="PlaybackStatus" type="s" access="read"/>
  <property name="Metadata" type="a{sv}" access="read"/>
  <property name="CanPlay" type="b" access="read"/>
  <property name="CanPause" type="b" access="read"/>
  <property name="CanControl" type="b" access="read"/>
  <property name="CanGoNext" type="b" access="read"/>
  <property name="CanGoPrevious" type="b" access="read"/>
  <property name="CanSeek" type="b" access="read"/>
</interface></node>`;

const said = what => print(what);
const root = Gio.DBusExportedObject.wrapJSObject(kRoot, {
  CanQuit: false, CanRaise: false, HasTrackList: false, Identity: 'Müzik',
  SupportedUriSchemes: [], SupportedMimeTypes: [],
  Raise() {}, Quit() {},
});
const player = Gio.DBusExportedObject.wrapJSObject(kPlayer, {
  PlaybackStatus: ARGV[1] || 'Paused',
  Metadata: { 'xesam:title': new GLib.Variant('s', 'Şarkı'),
              'mpris:trackid': new GLib.Variant('o', '/paused/track') },
  CanPlay: true, CanPause: true, CanControl: true,
  CanGoNext: false, CanGoPrevious: false, CanSeek: false,
  Play() { said('Play'); }, Pause() { said('Pause'); }, PlayPause() { said('PlayPause'); },
  Stop() { said('Stop'); }, Next() {}, Previous() {},
});
root.export(Gio.DBus.session, '/org/mpris/MediaPlayer2');
player.export(Gio.DBus.session, '/org/mpris/MediaPlayer2');
const name = `org.mpris.MediaPlayer2.${ARGV[0] || 'paused'}`;
Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, null, () => said('ready'),
                 null);
new GLib.MainLoop(null, false).run();
