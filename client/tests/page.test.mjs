import { test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseTheme, readModeCookie } from '../src/page/theme-choice.js';

test('the mode cookie', () => {
  const cases = [
    ['mode=dark', 'dark'],
    ['a=1; mode=light; b=2', 'light'],
    ['  mode  =  dark ; mode=light', 'dark'],
    ['xmode=dark; modex=dark', null],
    ['mode=', ''],
    ['', null],
    ['novalue; mode=dark', 'dark'],
    [undefined, null],
  ];
  for (const [cookie, expected] of cases) assert.equal(readModeCookie(cookie), expected, String(cookie));
});

test('the starting theme', () => {
  const cases = [
    // [URL parameter, cookie, system prefers dark, theme]
    ['dark', 'mode=light', false, 'dark'],
    ['light', 'mode=dark', true, 'light'],
    [null, 'mode=dark', false, 'dark'],
    ['', 'mode=light', true, 'light'],
    ['foo', 'mode=dark', false, 'light'],
    ['foo', 'mode=light', true, 'dark'],
    [null, 'mode=blue', true, 'dark'],
    [null, '', false, 'light'],
  ];
  for (const [url, cookie, dark, expected] of cases) {
    assert.equal(chooseTheme(url, cookie, dark), expected, JSON.stringify([url, cookie, dark]));
  }
});
