// Runs in the page's head before the body is parsed: picks the theme before the first
// paint and publishes the test presets.
import { chooseTheme } from './theme-choice.js';

const params = new URLSearchParams(window.location.search);
const prefersDark = Boolean(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
const theme = chooseTheme(params.get('mode'), document.cookie, prefersDark);
const html = document.documentElement;
html.setAttribute('data-theme', theme);
if (theme === 'dark') html.classList.add('dark');

const platform = 'self';
window.TEST_CONFIG = {
  platform,
  presets: {
    quick: { duration: 10, packetCount: 640, interval: 15.625 },
    default: { duration: 30, packetCount: 1920, interval: 15.625 },
    max:
      platform === 'self'
        ? { duration: Infinity, packetCount: Infinity, interval: 50 }
        : { duration: 300, packetCount: 6000, interval: 50 },
  },
};
