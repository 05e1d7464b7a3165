#!/usr/bin/env python3
"""Every login path of the development chat service, one case per path, against the running
server (ARX_DEVSERVICE_DIR). Account data is changed through prosody.sh, as tests of the
client do, and put back after each case."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "prosody.sh")
PROBE = os.path.join(HERE, "probe_login.py")


def read_pairs(path):
    pairs = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            user, _, rest = line.rstrip("\n").partition(" ")
            if rest:
                pairs[user] = rest
    return pairs


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as env:
        for line in env:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def client_json(value):
    """A gas token as the client sends it: indented, CR LF line breaks."""
    return json.dumps(value, indent=3, sort_keys=True).replace("\n", "\r\n")


class LoginPaths(unittest.TestCase):
    def setUp(self):
        self.dir = os.environ.get("ARX_DEVSERVICE_DIR")
        if not self.dir:
            self.fail("ARX_DEVSERVICE_DIR is not set; run through ctest (label prosody)")
        self.passwords = read_pairs(os.path.join(self.dir, "accounts.txt"))
        self.names = read_pairs(os.path.join(self.dir, "names.txt"))
        self.domain = read_env(os.path.join(self.dir, "service.env"))["ARX_DEVSERVICE_DOMAIN"]
        self.activity = os.path.join(self.dir, "activity.log")

    def script(self, *args):
        result = subprocess.run(["bash", SCRIPT, *args, self.dir], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def probe(self, *args):
        result = subprocess.run([sys.executable, PROBE, "--dir", self.dir, *args],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout.splitlines()

    def plain(self, user, password, *extra):
        return ["--user", user, "--password", password, *extra]

    def activity_lines(self):
        try:
            with open(self.activity, encoding="utf-8") as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def test_every_login_path(self):
        gas = {"accountId": 1003, "token": "gas-1003", "scopes": ["chat", "friends"], "exp": 99}
        # name, account, set-up commands, probe arguments (from the set-up's output),
        # lines expected, lines that must not appear, commands that put things back.
        cases = [
            ("plain password", "sum1001", [],
             lambda _: self.plain("sum1001", "AIR_" + self.passwords["sum1001"]),
             ["success", "bound sum1001@%s/QS" % self.domain,
              "session summoner_name=" + self.names["sum1001"]], [], []),
            ("wrong password", "sum1001", [],
             lambda _: self.plain("sum1001", "AIR_not-" + self.passwords["sum1001"]),
             ["failure not-authorized"], ["success"], []),
            ("password without the client's prefix", "sum1001", [],
             lambda _: self.plain("sum1001", self.passwords["sum1001"]),
             ["failure not-authorized"], ["success"], []),
            ("another account's password", "sum1002", [],
             lambda _: self.plain("sum1002", "AIR_" + self.passwords["sum1001"]),
             ["failure not-authorized"], ["success"], []),
            ("issued token", "sum1002", [("token", "1002")],
             lambda out: ["--token", out[0]],
             ["success", "bound sum1002@%s/QS" % self.domain,
              "session summoner_name=" + self.names["sum1002"]], [], []),
            ("expired token", "sum1002", [("token", "1002"), ("expire-token", "1002")],
             lambda out: ["--token", out[0]],
             ["failure token-expired"], ["success"], []),
            ("unknown token", "sum1002", [("token", "1002")],
             lambda out: ["--token", out[0][::-1] + "x"],
             ["failure not-authorized"], ["success"], []),
            ("gas token as password", "sum1003",
             [("gas-token", "1003", json.dumps(gas, separators=(",", ":")))],
             lambda _: self.plain("sum1003", client_json(gas)),
             ["success", "session summoner_name=" + self.names["sum1003"]], [],
             [("gas-token", "1003", "")]),
            ("gas token of another value", "sum1003", [("gas-token", "1003", json.dumps(gas))],
             lambda _: self.plain("sum1003", client_json(dict(gas, exp=100))),
             ["failure not-authorized"], ["success"], [("gas-token", "1003", "")]),
            ("gas token of an account without one", "sum1004", [],
             lambda _: self.plain("sum1004", client_json(gas)),
             ["failure not-authorized"], ["success"], []),
            ("disabled account", "sum1005", [("account-state", "1005", "disabled")],
             lambda _: self.plain("sum1005", "AIR_" + self.passwords["sum1005"]),
             ["failure account-disabled"], ["success"], [("account-state", "1005", "ok")]),
            ("disabled account with a token", "sum1005",
             [("account-state", "1005", "disabled"), ("token", "1005")],
             lambda out: ["--token", out[1]],
             ["failure account-disabled"], ["success"], [("account-state", "1005", "ok")]),
            ("account not initialized", "sum1006", [("account-state", "1006", "not-initialized")],
             lambda _: self.plain("sum1006", "AIR_" + self.passwords["sum1006"]),
             ["failure account-not-initialized"], ["success"], [("account-state", "1006", "ok")]),
            ("account back in good standing", "sum1006",
             [("account-state", "1006", "disabled"), ("account-state", "1006", "ok")],
             lambda _: self.plain("sum1006", "AIR_" + self.passwords["sum1006"]),
             ["success"], [], []),
            ("activity report", "sum1001", [],
             lambda _: self.plain("sum1001", "AIR_" + self.passwords["sum1001"],
                                  "--activity", "inactive"),
             ["reply pn-0 type=result from=sum1001@" + self.domain], [], []),
            ("answers come from where requests went", "sum1001", [],
             lambda _: self.plain("sum1001", "AIR_" + self.passwords["sum1001"],
                                  "--iq-to", "", "--iq-to", self.domain,
                                  "--iq-to", "sum1001@" + self.domain,
                                  "--iq-to", "Sum1001@" + self.domain.upper()),
             ["reply ping-0 type=result from=-", "reply ping-1 type=result from=" + self.domain,
              "reply ping-2 type=result from=sum1001@" + self.domain,
              "reply ping-3 type=result from=Sum1001@" + self.domain.upper()], [], []),
        ]
        for name, account, setup, arguments, expected, unexpected, teardown in cases:
            with self.subTest(name):
                activity_before = len(self.activity_lines())
                try:
                    outputs = [self.script(*command) for command in setup]
                    lines = self.probe(*arguments(outputs))
                finally:
                    for command in teardown:
                        self.script(*command)
                offered = [line.split()[1:] for line in lines if line.startswith("mechanisms ")]
                self.assertEqual([sorted(names) for names in offered], [["PLAIN", "X-Orvo-OSA"]])
                for line in expected:
                    self.assertIn(line, lines)
                for line in unexpected:
                    self.assertNotIn(line, lines)
                if any(line.startswith("failure ") for line in lines):
                    # Real servers explain a refusal; the client must cope with the text.
                    self.assertTrue(any(line.startswith("failure-text ") for line in lines), lines)
                activity = self.activity_lines()[activity_before:]
                if "--activity" in arguments(outputs):
                    self.assertEqual(activity, [account + " inactive"])
                else:
                    self.assertEqual(activity, [])
                # Secrets stay out of what the probe prints.
                for secret in [self.passwords[account]] + outputs:
                    if len(secret) >= 8:
                        self.assertFalse(any(secret in line for line in lines), name)


if __name__ == "__main__":
    unittest.main()
