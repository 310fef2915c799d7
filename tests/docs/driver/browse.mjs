// Starts one headless browser installed from Debian, loads each URL in turn
// and prints one JSON line per URL: the page's status and text, or the error
// that ended the navigation. The first line holds the browser's version.
//
//   node browse.mjs MODULES_DIR '{"product": "chrome" | "firefox",
//     "executable": PATH, "userDataDir": DIR, "home": DIR, "args": [...],
//     "urls": [...], "timeoutMs": N}'
//
// MODULES_DIR holds node_modules with puppeteer-core, which drives Chromium
// over the DevTools protocol and Firefox over WebDriver BiDi. It never
// downloads a browser.
import { createRequire } from 'node:module';
import path from 'node:path';

const [modules, jobText] = process.argv.slice(2);
const job = JSON.parse(jobText);
const require = createRequire(path.join(path.resolve(modules), 'package.json'));
const puppeteer = require('puppeteer-core');

const print = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const browser = await puppeteer.launch({
  browser: job.product,
  executablePath: job.executable,
  headless: true,
  userDataDir: job.userDataDir,
  args: job.args ?? [],
  env: { ...process.env, HOME: job.home },
  timeout: job.timeoutMs,
  protocolTimeout: job.timeoutMs,
});
try {
  print({ version: await browser.version() });
  for (const url of job.urls) {
    const page = await browser.newPage();
    try {
      const response = await page.goto(url, { timeout: job.timeoutMs });
      const text = await page.evaluate(() => document.body.innerText);
      print({ url, status: response ? response.status() : null, text });
    } catch (error) {
      print({ url, error: error.message.split('\n')[0] });
    } finally {
      await page.close();
    }
  }
} finally {
  await browser.close();
}
