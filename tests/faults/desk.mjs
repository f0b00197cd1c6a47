// What the desk's fault runs share: the soak's driver (the real program on a desktop of its own,
// paired once, its panel page and call window page watched over DevTools) with the steps a fault
// run takes around the fault: a call rung from the panel page and followed until the call window
// shows it on the screen, a click on its buttons with the mouse, and what the panel page received.
import { CAUSED, Soak, processTree, shortForm } from '../../bench/soak.mjs';
import { WAIT } from '../day/day.mjs';
import { sleep, waitUntil } from '../support/harness.mjs';

export { WAIT, processTree, sleep, waitUntil };

export class Desk extends Soak {
  // `caused`: patterns of the log lines with "hata" that the run causes on purpose.
  constructor({ out, caused = [] }) {
    super({ out, scale: shortForm() });
    this.caused = [...CAUSED, ...caused];
  }

  // Started, paired from a tab of the CRM's origin (which makes the origin a known one), and
  // both pages watched.
  async ready() {
    this.began = Date.now();
    await this.start();
    await this.step(1, 'ilk açılış', () => this.firstStart());
    await this.step(2, 'eşleşme', () => this.pair());
    await this.step(3, 'sayfalar', () => this.attach());
  }

  // Marks the panel page's bridge connection, counts the messages it receives (window.__got, and
  // by type window.__types) and
  // notes every call command with the time it came (window.__cmds: {action, id, at}). A reload
  // loses the marks.
  markPanel() {
    return this.panelCdp.eval(`(() => {
      if (!window.__cmds) {
        window.__cmds = [];
        const handle = onMessage;
        window.__got = 0;
        window.__types = {};
        onMessage = (m) => {
          window.__got++;
          if (m && typeof m.t === 'string') window.__types[m.t] = (window.__types[m.t] || 0) + 1;
          if (m && m.t === 'call_cmd') window.__cmds.push({ action: m.action, id: m.id, at: Date.now() });
          return handle(m);
        };
      }
      window.__ws = ws;
      return true;
    })()`);
  }

  // Whether the panel page still has the connection that markPanel saw, open.
  panelSameConnection() {
    return this.panelCdp.eval(`window.__ws !== undefined && window.__ws === ws && ws.readyState === 1`);
  }

  // The call windows's announcements since the frames were last reset: each one is a new
  // connection of the call window page.
  callAnnouncements() {
    return this.callCdp.sent.filter((m) => m.t === 'popup').length;
  }

  // Has the call window page note when each call's answer button first appears
  // (window.__seen: id → the page's time). A reload loses it.
  markCall() {
    return this.callCdp.eval(`(() => {
      if (!window.__seen) {
        window.__seen = {};
        const note = () => {
          for (const b of document.querySelectorAll('[data-act=answer][data-id]')) {
            if (!(b.dataset.id in window.__seen)) window.__seen[b.dataset.id] = Date.now();
          }
        };
        new MutationObserver(note).observe(document.documentElement,
          { subtree: true, childList: true, attributes: true });
        note();
      }
      return true;
    })()`);
  }

  // Follows a ringing call (rung after markCall) until the call window page shows it and the
  // call window is mapped on the X display; gives the times of both.
  async seeRinging(id) {
    let pageAt = 0;
    let visibleAt = 0;
    await waitUntil(async () => {
      if (!visibleAt && this.callWindow()) visibleAt = Date.now();
      if (!pageAt) pageAt = (await this.callCdp.eval(`window.__seen?.[${JSON.stringify(id)}] || 0`).catch(() => 0));
      return pageAt && visibleAt;
    }, 'arama penceresi çalan aramayı gösteriyor', WAIT).catch(() => {});
    this.check(pageAt > 0, `arama penceresi sayfası çalan aramayı (${id}) aldı`);
    this.check(visibleAt > 0, 'arama penceresi X ekranında görünür');
    return { pageAt, visibleAt };
  }

  // The call command `action` for call `id` as the panel page noted it, or undefined.
  async panelGot(action, id) {
    const cmds = (await this.panelCdp.eval('window.__cmds || []').catch(() => [])) || [];
    return cmds.find((c) => c.action === action && c.id === id);
  }

  // Hangs the call up in the call window (through its page) and waits until it is gone.
  async hangupCall(id) {
    await this.callClick(`[data-act=hangup][data-id=${JSON.stringify(id)}]`);
    await this.panelCall(id, null);
    await this.callCdp.until(`!document.querySelector('.cards')`, 'arama penceresinde arama kalmadı');
  }

  // One whole call through the screen: rung, shown, answered with the mouse, the panel has it
  // active, hung up. Gives the figures: ring → call window page, ring → mapped window, click →
  // panel page.
  async wholeCall(name) {
    await this.markPanel();
    await this.markCall();
    const { id, at } = await this.ringCall(name);
    const seen = await this.seeRinging(id);
    await this.clickCall(`[data-act=answer][data-id="${id}"]`, 'Cevapla');
    const clicked = this.clickedAt;
    const answer = await this.expect(() => this.panelGot('answer', id), 'cevap komutu panele ulaştı');
    await this.panelCall(id, 'active');
    await this.hangupCall(id);
    return { ringToCallPage: seen.pageAt - at, ringToVisible: seen.visibleAt - at, clickToPanel: answer.at - clicked };
  }
}

export const ms = (t) => `${Math.round(t)} ms`;
