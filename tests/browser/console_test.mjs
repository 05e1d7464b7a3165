// The web console in a real browser against the real development host, plugin and chat
// service: the demo of scripts/demo.py, with the demo player's console and a second player's.
// Run by CTest (browser.console); ARX_BUILD_DIR and ARX_DEVSERVICE_DIR name the build and the
// running service, ARX_CONSOLE_SCREENSHOT where the console's picture goes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const build = process.env.ARX_BUILD_DIR;
const serviceDir = process.env.ARX_DEVSERVICE_DIR;
// A standard server (ejabberd) for the friend on a standard client.
const standardDir = process.env.ARX_EJABBERD_DIR;
const chromiumPath = process.env.ARX_CHROMIUM || "/usr/bin/chromium";
const WAIT = 30000;

function fail(message) {
  console.error("browser.console: " + message);
  process.exit(1);
}

if (!build || !serviceDir || !standardDir) {
  fail("ARX_BUILD_DIR, ARX_DEVSERVICE_DIR and ARX_EJABBERD_DIR must be set (run through ctest)");
}
let chromium;
try {
  ({ chromium } = createRequire(path.join(here, "package.json"))("playwright-core"));
} catch (error) {
  fail("playwright-core is not installed in tests/browser (run scripts/setup.sh): " + error.message);
}

const names = Object.fromEntries(
  readFileSync(path.join(serviceDir, "names.txt"), "utf8").split("\n").filter(Boolean).map((line) => {
    const space = line.indexOf(" ");
    return [line.slice(0, space), line.slice(space + 1)];
  }));
const nonce = Date.now().toString(36);
const started = Date.now();
// Each step with the seconds since the start, so a slow run shows where its time went.
const step = (text) => console.log(`step (${((Date.now() - started) / 1000).toFixed(1)} s): ${text}`);

// A Python program of ours whose lines are passed on: `ready` resolves with what `read` finds in
// its output so far (once it finds anything), `stopped` with how it ended.
function startProgram(what, script, args, limitMs, read) {
  const child = spawn("python3", [script, ...args], { stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + " did not come up:\n" + output)), limitMs);
    child.stdout.on("data", (chunk) => {
      process.stdout.write(chunk);
      output += chunk;
      const found = read(output);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(what + " ended with " + code + ":\n" + output));
    });
  });
  const stopped = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, output })));
  return { child, ready, stopped };
}

// The demo, with the second player in a host of its own; the addresses are read from its lines.
function startDemo() {
  return startProgram("the demo", path.join(root, "scripts/demo.py"),
    ["--build", build, "--service-dir", serviceDir, "--port", "0", "--second-player", "1016", "--peer-interval", "3600"],
    180000, (output) => {
      const console = /run: console at (http:\/\/\S+?)\/? /.exec(output);
      const second = /run: second player 1016 at (http:\/\/\S+?)\/?\n/.exec(output);
      return console && second ? { player: console[1], second: second[1] } : null;
    });
}

// A player of the standard server in a host of its own, with a friend on a standard client
// (python3-slixmpp) that is away with `status`; the player's console address is read from its
// lines.
function startStandardFriend(status) {
  return startProgram("the standard server's player", path.join(here, "standard_friend.py"),
    ["--build", build, "--service-dir", standardDir, "--player", "1014", "--friend", "1015", "--show", "away",
      "--status", status],
    120000, (output) => {
      const console = /standard: console at (http:\/\/\S+?)\/? /.exec(output);
      return console ? console[1] : null;
    });
}

// A page that records every error the browser reports for it.
async function openConsole(browser, url, errors) {
  const page = await browser.newPage({ viewport: { width: 1360, height: 860 } });
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(url + ": " + message.text());
  });
  page.on("pageerror", (error) => errors.push(url + ": " + error.message));
  await page.goto(url + "/");
  await page.locator("#session").filter({ hasText: "session: loaded" }).waitFor({ timeout: WAIT });
  await page.locator("#stream").filter({ hasText: "events: live" }).waitFor({ timeout: WAIT });
  return page;
}

const friend = (page, id) => page.locator(`#friends [data-friend="${id}"]`);

async function main() {
  const run = startDemo();
  let browser;
  let end = null;
  let standard = null;
  const errors = [];
  try {
    const urls = await run.ready;
    step("the demo is up");
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });

    const page = await openConsole(browser, urls.player, errors);
    step("the console shows the demo friends, the request and the blocked player");
    for (const id of [1015, 1016]) {
      await friend(page, id).filter({ hasText: names["sum" + id] }).waitFor({ timeout: WAIT });
    }
    await page.locator('#requests [data-request="1017"][data-direction="in"]').waitFor({ timeout: WAIT });
    await page.locator('#requests [data-request="1018"][data-direction="out"]').waitFor({ timeout: WAIT });
    await page.locator('#blocked [data-blocked="1019"]').waitFor({ timeout: WAIT });
    await page.locator('#conversations [data-conversation="1016"] .unread').waitFor({ timeout: WAIT });
    assert.match(await page.locator("#openapi").getAttribute("href"), /^\/openapi\.json$/);

    step("a message to the peer comes back as its echo through the event stream");
    await friend(page, 1015).click();
    await page.locator("#conversation-title").filter({ hasText: names.sum1015 }).waitFor({ timeout: WAIT });
    await page.locator("#messages li").first().waitFor({ timeout: WAIT });  // the history
    const text = "hello from the browser " + nonce;
    await page.fill("#send-text", text);
    await page.click("#send-button");
    await page.locator("#messages li .body").filter({ hasText: new RegExp("^" + text + "$") }).waitFor({ timeout: WAIT });
    await page.locator("#messages li .body").filter({ hasText: "echo: " + text }).waitFor({ timeout: WAIT });

    step("accepting the request of sum1017 makes a friend of it");
    await page.locator('#requests [data-request="1017"] button', { hasText: "Accept" }).click();
    await friend(page, 1017).waitFor({ timeout: WAIT });
    await page.locator('#requests [data-request="1017"]').waitFor({ state: "detached", timeout: WAIT });

    step("the second player's friend list follows the demo player's status message");
    const second = await openConsole(browser, urls.second, errors);
    await friend(second, 1014).waitFor({ timeout: WAIT });
    const status = "Raiding tonight " + nonce;
    await page.fill("#me-status", status);
    await page.click('#me-form button[type="submit"]');
    await page.locator("#notice").filter({ hasText: "Set own presence: done" }).waitFor({ timeout: WAIT });
    await friend(second, 1014).locator(".status").filter({ hasText: status }).waitFor({ timeout: WAIT });

    const shot = process.env.ARX_CONSOLE_SCREENSHOT;
    if (shot) {
      await page.locator("#notice").waitFor({ state: "hidden", timeout: WAIT });
      await page.screenshot({ path: shot });
      console.log("screenshot: " + shot);
    }
    assert.deepEqual(errors, [], "the browser reported errors");

    step("the demo room is listed, and a new room opens its view with the player among its participants");
    await page.locator('#conversations [data-conversation="demo-lounge"]').waitFor({ timeout: WAIT });
    const room = "browser-room-" + nonce;
    await page.fill("#room-id", room);
    await page.click('#room-form button[type="submit"]');
    await page.locator("#room-tools").waitFor({ state: "visible", timeout: WAIT });
    await page.locator("#participants").filter({ hasText: names.sum1014 }).waitFor({ timeout: WAIT });

    step("the second player joins the room, and a message typed in one console appears in the other");
    await second.fill("#room-id", room);
    await second.click('#room-form button[type="submit"]');
    await second.locator("#room-tools").waitFor({ state: "visible", timeout: WAIT });
    await page.locator("#participants").filter({ hasText: names.sum1016 }).waitFor({ timeout: WAIT });
    const exactly = (text) => new RegExp("^" + text + "$");
    const roomText = "room message " + nonce;
    await page.fill("#send-text", roomText);
    await page.click("#send-button");
    await second.locator("#messages li .body").filter({ hasText: exactly(roomText) }).waitFor({ timeout: WAIT });

    step("a one-to-one message typed by the second player appears in the demo player's console");
    await friend(second, 1014).click();
    await second.locator("#conversation-title").filter({ hasText: names.sum1014 }).waitFor({ timeout: WAIT });
    const directText = "direct message " + nonce;
    await second.fill("#send-text", directText);
    await second.click("#send-button");
    await friend(page, 1016).click();
    await page.locator("#messages li .body").filter({ hasText: exactly(directText) }).waitFor({ timeout: WAIT });
    assert.deepEqual(errors, [], "the browser reported errors");

    step("a friend on a standard client shows online with its status text (on the standard server)");
    const standardStatus = "Back in 5 – ü " + nonce;
    standard = startStandardFriend(standardStatus);
    const standardPage = await openConsole(browser, await standard.ready, errors);
    const standardFriend = friend(standardPage, 1015);
    await standardFriend.locator('.dot[data-availability="away"]').waitFor({ timeout: WAIT });
    await standardFriend.locator(".status").filter({ hasText: exactly(standardStatus) }).waitFor({ timeout: WAIT });
    assert.deepEqual(errors, [], "the browser reported errors");
  } finally {
    if (standard) {
      standard.child.kill("SIGINT");
      const { code } = await standard.stopped;
      if (code !== 0) console.error("browser.console: the standard server's player ended with " + code);
    }
    if (browser) await browser.close().catch(() => {});
    step("stopping the demo");
    // Ctrl-C stops the whole demo cleanly, also when a step failed.
    run.child.kill("SIGINT");
    let timer;
    end = await Promise.race([run.stopped, new Promise((resolve) => { timer = setTimeout(() => resolve(null), 90000); })]);
    clearTimeout(timer);  // a pending timer would keep node running
  }
  step("the demo stopped");
  assert.ok(end, "the demo did not stop within 90 s of SIGINT");
  assert.equal(end.code, 0, "the demo ended with " + end.code + " after SIGINT");
  assert.match(end.output, /run: stopped/);
}

main().then(
  () => console.log("browser.console: 1 passed, 0 failed"),
  (error) => fail(error.stack || String(error)));
