// End to end: headless Chromium opens the CRM stand-in's pages, which talk to the bridge host
// over its WebSocket; the bridge host claims pairing codes at the stand-in's gateway.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  WAIT, launchBrowser, login, startCrmSim, waitUntil, wsClient,
} from '../support/harness.mjs';
import { startBridgeHost } from '../support/bridge_host.mjs';

describe('CRM stand-in, bridge host and browser', () => {
  let crm;
  let bridge;
  let browser;
  let tab;     // the CRM page of the stand-in's own origin, paired in the first test
  let panel;   // the operator panel page

  before(async () => {
    crm = await startCrmSim();
    // The gateway's host is admitted as a known origin; http://localhost:PORT stays unknown.
    bridge = await startBridgeHost({ gateways: [crm.base], allowed_origins: [] });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await bridge?.dispose();
    await crm?.stop();
  });

  test('the CRM page pairs through the bridge with a real claim', async () => {
    const ctx = await browser.newContext();
    tab = await ctx.newPage();
    await login(tab, crm.site, 'ayse', bridge.port);
    await tab.getByTestId('pair').click();
    const result = tab.locator('[data-testid=pair-result][data-state=paired]');
    await result.waitFor({ timeout: WAIT });
    assert.equal(await result.textContent(), 'Eşleşti: firma ANKA, operatör 42');

    const paired = await bridge.waitHook('OnPaired');
    const text = JSON.stringify(paired);
    assert.match(text, /ANKA/);
    assert.match(text, /42/);
    assert.doesNotMatch(text, /dtk_/, 'the session token never leaves the bridge host');
  });

  test('a code bound to one page is refused on a page of another origin', async () => {
    // A fresh code of the first page (the one shown before was used by its pairing).
    const out = tab.getByTestId('pair-code');
    const used = await out.textContent();
    await tab.getByTestId('get-code').click();
    const code = await waitUntil(async () => {
      const c = await out.textContent();
      return c !== used && /^[0-9a-f]{48}$/.test(c) && c;
    }, 'a new pairing code');

    const ctx = await browser.newContext();
    const other = await ctx.newPage();
    await login(other, crm.otherSite, 'ayse', bridge.port);
    await other.getByTestId('pair-code-input').fill(code);
    await other.getByTestId('pair-with-code').click();
    const refused = other.locator('[data-testid=pair-result][data-state=error]');
    await refused.waitFor({ timeout: WAIT });
    assert.equal(await refused.textContent(), 'Eşleşme kodu bu sayfaya ait değil');

    // Its own code, bound to its own origin, pairs it; the bridge learns the origin.
    await other.getByTestId('pair').click();
    await other.locator('[data-testid=pair-result][data-state=paired]').waitFor({ timeout: WAIT });
    await bridge.waitHook('OnLearnOrigin', (args) => args[0] === crm.otherSite);
    await ctx.close();
  });

  test('the panel page announces itself and mirrors its calls to a call window', async () => {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    panel = await ctx.newPage();
    const code = await crm.pageCode('ayse');
    await panel.goto(`${crm.base}/embed/desktop.html?r=e2e#code=${code}&key=${bridge.pageKey}` +
      `&ws=${bridge.wsURL}`);
    await panel.locator('body[data-ready=true]').waitFor({ timeout: WAIT });
    await panel.locator('[data-testid=bridge-state][data-state=on]').waitFor({ timeout: WAIT });
    assert.match(await panel.getByTestId('operator').textContent(), /Ayşe Yılmaz/);
    // Only the announced panel page may report status and theme: the hooks show it.
    await bridge.waitHook('OnBadges', (a) => a.length === 3, 0, 'OnBadges from the panel page');
    await bridge.waitHook('OnTheme', (a) => a[0] === 'system');
    assert.equal(new URL(panel.url()).hash, '', 'the page key leaves the address bar');

    const popup = await wsClient(bridge.wsURL, crm.site);
    popup.send({ t: 'popup', key: bridge.pageKey });
    await popup.waitFor((m) => m.t === 'call_state', 'the stored call state');

    await panel.getByTestId('sim-ring').click();
    const ringing = await popup.waitFor(
      (m) => m.t === 'call_state' && Array.isArray(m.calls) && m.calls.some((c) => c.kind === 'ringing'),
      'a ringing call at the call window');
    const call = ringing.calls.find((c) => c.kind === 'ringing');
    assert.equal(call.name, 'Deniz Arslan');
    assert.equal(call.line, 'Hat 1');
    assert.equal(ringing.pc, true);
    await bridge.waitHook('OnCallState', (a) => a[0] === 1 && a[1] === 0);
    // The CRM tab follows the panel's status.
    await waitUntil(async () => (await tab.getByTestId('shell-ringing').textContent()) === '1',
      'the tab sees the ringing call');

    popup.send({ t: 'call_cmd', action: 'answer', id: call.id });
    await panel.locator(`[data-testid=call][data-id="${call.id}"][data-kind=active]`)
      .waitFor({ timeout: WAIT });
    await popup.waitFor((m) => m.t === 'call_state' &&
      m.calls?.some((c) => c.id === call.id && c.kind === 'active' && c.since > 0),
    'the answered call at the call window');
    await bridge.waitHook('OnCallState', (a) => a[0] === 0 && a[1] === 1);

    // Phone data requested by the call window is answered by the panel page.
    popup.send({ t: 'phone_req', what: 'team', q: '' });
    const team = await popup.waitFor((m) => m.t === 'phone_data' && m.what === 'team', 'team rows');
    assert.deepEqual(team.data.map((r) => r.name), ['Mehmet Demir', 'Elif Şahin']);

    // Hanging up from the call window ends the call everywhere.
    popup.send({ t: 'call_cmd', action: 'hangup', id: call.id });
    await panel.getByTestId('no-calls').waitFor({ state: 'visible', timeout: WAIT });
    await popup.waitFor((m) => m.t === 'call_state' && Array.isArray(m.calls) && m.calls.length === 0 &&
      popup.got.indexOf(m) > popup.got.indexOf(ringing), 'no calls left');
    popup.close();
  });

  test('the CRM page brings the panel forward and opens a chat in it', async () => {
    await tab.getByTestId('focus-phone').click();
    await panel.locator('[data-testid=phone][data-expanded=true]').waitFor({ timeout: WAIT });
    await bridge.waitHook('OnFocus', (a) => a[0] === 'phone');

    await tab.getByTestId('chat-phone').fill('+90 212 555 00 00');
    await tab.getByTestId('chat-name').fill('Ayşe Kara');
    await tab.getByTestId('chat-subno').fill('A-17');
    await tab.getByTestId('open-chat').click();
    await panel.getByTestId('chat-card').waitFor({ state: 'visible', timeout: WAIT });
    assert.equal(await panel.getByTestId('chat-name').textContent(), 'Ayşe Kara');
    assert.equal(await panel.getByTestId('chat-subno').textContent(), 'A-17');
  });
});
