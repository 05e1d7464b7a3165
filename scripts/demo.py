#!/usr/bin/env python3
"""Runs the demo: the development chat service with the demo world, the plugin in the
development host logged in as the demo player, and the demo peer. scripts/run.sh builds what
this needs and calls it; the browser test calls it on a build of its own.

    demo.py [--build DIR] [--service-dir DIR] [--port N] [--second-player ID]
            [--peer-interval SECS] [-- HOST-ARGS...]

Prints "run: console at <url>" once the session is loaded and the peer is online (with
--second-player also "run: second player <id> at <url>"), then runs until SIGINT or SIGTERM,
which stop the peer, the hosts and, when this program started it, the service, in that
order. A port in use, a program that does not start or a session that does not load ends it
with a message and status 1.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "devservice"))
from probe_login import load_env  # noqa: E402  (the service's own readers of its files)
from probe_social import read_pairs  # noqa: E402
PLAYER = 1014
PEER = 1015
SAMPLE_ACCOUNT = 1001  # the account the sample seed is written for
ROOM = {"id": "demo-lounge", "name": "Demo Lounge", "type": "public"}


class DemoError(Exception):
    pass


class Stop(Exception):
    """SIGINT or SIGTERM, at whatever point of the start-up or the run it came."""


def on_stop_signal(*_):
    raise Stop()


def say(text):
    print("run: " + text, flush=True)


def port_free(port):
    probe = socket.socket()
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def http(url, method="GET", body=None, timeout=30):
    """(status, parsed JSON body or None); status 0 when nothing answered."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            text = answer.read()
            return answer.status, json.loads(text) if text else None
    except urllib.error.HTTPError as error:
        text = error.read()
        try:
            return error.code, json.loads(text) if text else None
        except ValueError:
            return error.code, None
    except (urllib.error.URLError, OSError):
        return 0, None


def wait_until(done, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


class Demo:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.join(self.build, "demo")
        # A service of its own by default: the tests' service (BUILD/devservice) and its
        # players are left alone, and the tests leave the demo alone.
        self.service_dir = os.path.abspath(args.service_dir or os.path.join(self.work, "service"))
        self.script = os.path.join(ROOT, "devservice", "prosody.sh")
        self.hosts = []  # (account, process)
        self.peer = None
        self.started_service = False

    # The service ---------------------------------------------------------------------------

    def service(self, command, check=True):
        return subprocess.run(["bash", self.script, command, self.service_dir], check=check,
                              stdout=subprocess.DEVNULL, stderr=None if check else subprocess.DEVNULL)

    def start_service(self):
        if self.service("status", check=False).returncode == 0:
            say("the development chat service runs already (%s); it stays up afterwards"
                % self.service_dir)
            # One started before it knew the demo's accounts makes them now.
            self.service("accounts")
        else:
            try:
                self.service("start")
            except subprocess.CalledProcessError:
                raise DemoError("the development chat service did not start")
            self.started_service = True
        self.env = load_env(self.service_dir)
        self.passwords = read_pairs(self.env["ARX_DEVSERVICE_ACCOUNTS_FILE"])
        self.names = read_pairs(os.path.join(self.service_dir, "names.txt"))

    def build_world(self):
        world = subprocess.run([sys.executable, os.path.join(ROOT, "devservice", "demo_world.py"),
                                "--dir", self.service_dir])
        if world.returncode != 0:
            raise DemoError("the demo world could not be laid out")

    # Development hosts ---------------------------------------------------------------------

    def seed(self, account):
        """The sample seed, reaching this service, for `account` instead of the sample's."""
        with open(os.path.join(ROOT, "devhost", "seed.sample.json"), encoding="utf-8") as f:
            seed = json.load(f)
        resources = seed["resources"]
        for entry in resources["/data-store/v1/system-settings/region_data"].values():
            entry["servers"]["chat"]["chat_port"] = int(self.env["ARX_DEVSERVICE_TLS_PORT"])
        user = "sum%d" % account
        for old, new in (("/arx-summoner/v1/summoners/%d", "/arx-summoner/v1/summoners/%d"),
                         ("/arx-ranked-stats/v1/stats/%d", "/arx-ranked-stats/v1/stats/%d")):
            resources[new % account] = resources.pop(old % SAMPLE_ACCOUNT)
        summoner = resources["/arx-summoner/v1/summoners/%d" % account]
        summoner["summonerId"] = account
        summoner["displayName"] = self.names.get(user, user)
        resources["/arx-ranked-stats/v1/stats/%d" % account]["summonerId"] = account
        session = resources["/arx-login/v1/session"]
        session.update(accountId=account, username=user, summonerId=account,
                       puuid="00000000-0000-0000-0000-%012d" % account)
        resources["/arx-login/v1/login-platform-credentials"]["username"] = user
        for team in ("teamOne", "teamTwo"):
            for member in resources["/arx-gameflow/v1/session"]["gameData"][team]:
                if member["summonerId"] == SAMPLE_ACCOUNT:
                    member["summonerId"] = account
        path = os.path.join(self.work, "seed-%d.json" % account)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(seed, f, indent=2)
        return path

    def start_host(self, account, port, extra):
        port_file = os.path.join(self.work, "devhost-%d.port" % account)
        log_file = os.path.join(self.work, "devhost-%d.log" % account)
        for stale in (port_file, log_file):
            if os.path.exists(stale):
                os.remove(stale)
        process = subprocess.Popen(
            [os.path.join(self.build, "bin", "arx-devhost"),
             "--plugin", os.path.join(self.build, "lib", "plx-be-arx-chat.so"),
             "--seed", self.seed(account), "--port", str(port), "--port-file", port_file,
             "--log-file", log_file, "--quiet"] + extra,
            env=dict(os.environ, SSL_CERT_FILE=self.env["ARX_DEVSERVICE_CA"]),
            stdin=subprocess.DEVNULL, start_new_session=True)
        self.hosts.append((account, process))
        if not wait_until(lambda: os.path.exists(port_file) or process.poll() is not None, 30):
            raise DemoError("the development host of sum%d did not start; see %s" % (account, log_file))
        if not os.path.exists(port_file):
            raise DemoError("the development host of sum%d stopped at start; see %s"
                            % (account, log_file))
        with open(port_file, encoding="utf-8") as f:
            url = "http://127.0.0.1:%d" % int(f.read().strip())
        self.log_in(url, account)
        if not wait_until(lambda: self.session_state(url) == "loaded", 60, 0.2):
            raise DemoError("the session of sum%d did not load (state %s); see %s"
                            % (account, self.session_state(url), log_file))
        return url

    def log_in(self, url, account):
        """What the client's core does once the player has logged in. The password goes in a
        request body, never on a command line."""
        user = "sum%d" % account
        for path, value in (
                ("/arx-login/v1/login-platform-credentials",
                 {"username": user, "password": self.passwords[user], "gasToken": None}),
                ("/arx-login/v1/session",
                 {"state": "SUCCEEDED", "accountId": account, "username": user,
                  "summonerId": account, "isNewPlayer": False, "gasToken": None})):
            status, answer = http(url + "/core" + path, "PUT", value)
            if status >= 300 or status == 0:
                raise DemoError("the core of sum%d refused %s: %s" % (account, path, answer))

    @staticmethod
    def session_state(url):
        status, answer = http(url + "/arx-chat/v1/session", timeout=5)
        return answer.get("sessionState") if status == 200 and isinstance(answer, dict) else None

    def open_room(self, url):
        status, answer = http(url + "/arx-chat/v1/conversations", "POST", ROOM)
        if status == 200:
            say("room %s joined" % ROOM["name"])
        else:
            message = answer.get("message") if isinstance(answer, dict) else answer
            say("no room in the demo world: joining %s answered %d %s" % (ROOM["id"], status, message))

    # The demo peer -------------------------------------------------------------------------

    def start_peer(self):
        self.peer = subprocess.Popen(
            [os.path.join(self.build, "bin", "arx-demo-peer"), "--account", str(PEER),
             "--service", self.service_dir, "--interval", str(self.args.peer_interval)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.peer.stdout.readline()
        if " online as " not in line:
            raise DemoError("the demo peer sum%d did not log in" % PEER)
        say(line.strip().replace("arx-demo-peer: ", "demo peer "))
        # Its later lines go on to this program's output.
        threading.Thread(target=self.relay, args=(self.peer.stdout,), daemon=True).start()

    @staticmethod
    def relay(stream):
        for line in stream:
            print(line, end="", flush=True)

    # Life ----------------------------------------------------------------------------------

    def run(self):
        for program in ("bin/arx-devhost", "lib/plx-be-arx-chat.so", "bin/arx-demo-peer"):
            if not os.path.exists(os.path.join(self.build, program)):
                raise DemoError("%s is not built in %s; scripts/run.sh builds it"
                                % (os.path.basename(program), self.build))
        os.makedirs(self.work, mode=0o700, exist_ok=True)
        os.chmod(self.work, 0o700)
        port = self.args.port
        if port != 0 and not port_free(port):
            raise DemoError("port %d on 127.0.0.1 is in use; stop what listens there or set "
                            "ARX_DEVHOST_PORT (or --port)" % port)
        self.start_service()
        self.build_world()
        url = self.start_host(PLAYER, port, self.args.host_args)
        self.open_room(url)
        self.start_peer()
        say("console at %s/ (sum%d, %s)" % (url, PLAYER, self.names.get("sum%d" % PLAYER)))
        say("API %s/openapi.json, events %s/devhost/events, logs in %s" % (url, url, self.work))
        if self.args.second_player:
            second = self.start_host(self.args.second_player, 0, [])
            say("second player %d at %s/" % (self.args.second_player, second))
        say("Ctrl-C stops everything")
        while True:
            time.sleep(0.5)
            for account, process in self.hosts:
                if process.poll() is not None:
                    raise DemoError("the development host of sum%d ended (status %s)"
                                    % (account, process.returncode))
            if self.peer.poll() is not None:
                raise DemoError("the demo peer ended (status %s)" % self.peer.returncode)

    def stop(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)

        def end(process, limit):
            if process is None or process.poll() is not None:
                return
            process.terminate()
            try:
                process.wait(limit)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

        end(self.peer, 10)
        for _, process in reversed(self.hosts):
            end(process, 30)
        if self.started_service:
            self.service("stop", check=False)
        if self.hosts or self.started_service:
            say("stopped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "normal"))
    parser.add_argument("--service-dir", help="the service's data folder (default BUILD/demo/service)")
    parser.add_argument("--port", type=int, default=int(os.environ.get("ARX_DEVHOST_PORT", 8421)),
                        help="the demo player's console port (0: any free port)")
    parser.add_argument("--second-player", type=int, help="also log this account in, in a host of its own")
    parser.add_argument("--peer-interval", type=int, default=20,
                        help="seconds between the peer's changes of mood")
    parser.add_argument("host_args", nargs="*", help="more arguments for the demo player's host")
    args = parser.parse_args()

    demo = Demo(args)
    signal.signal(signal.SIGINT, on_stop_signal)
    signal.signal(signal.SIGTERM, on_stop_signal)
    status = 0
    try:
        demo.run()
    except Stop:
        pass
    except (DemoError, OSError) as error:
        print("run: " + str(error), file=sys.stderr, flush=True)
        status = 1
    finally:
        demo.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
