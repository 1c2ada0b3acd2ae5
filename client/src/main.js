// The test page's program: one test engine for the life of the page.
import { TestEngine } from './engine/test-engine.js';

const testEngine = new TestEngine();

window.addEventListener('pagehide', () => testEngine.cleanup());
