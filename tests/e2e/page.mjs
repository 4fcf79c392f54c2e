// Page actions shared by the end-to-end tests. WebKitWebDriver's element click answers
// "unsupported operation", so clicks go through script; the password is typed with real keys.
import { xdotool } from './xdotool.mjs';

export const click = (app, selector) =>
  app.exec('document.querySelector(arguments[0]).click(); return true;', [selector]);

/** A script expression: true while the element exists and is displayed. */
export const shown = (selector) =>
  `(() => { const e = document.querySelector(${JSON.stringify(selector)}); return !!e && getComputedStyle(e).display !== 'none'; })()`;

// Types into the password field and confirms with Enter: the field has the focus when the dialog opens.
export async function typePassword(app, text) {
  await app.waitFor(`return ${shown('#password-modal')}`);
  await app.waitFor(`return document.activeElement && document.activeElement.id === 'password-input'`);
  const win = (await xdotool(app.display, 'search', '--onlyvisible', '--name', '^Kestrimor')).split('\n')[0];
  await xdotool(app.display, 'windowfocus', '--sync', win);
  await xdotool(app.display, 'type', '--delay', '20', text);
  await app.waitFor(`return document.getElementById('password-input').value === arguments[0]`, { args: [text] });
  await xdotool(app.display, 'key', 'Return');
  await app.waitFor(`return !${shown('#password-modal')}`);
}
