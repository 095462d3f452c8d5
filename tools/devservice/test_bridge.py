#!/usr/bin/env python3
"""The sign-in bridge page of the local service, asked over HTTPS without following redirects.

Starts its own service on a free port, so it runs beside the tests that hold the fixed one.
"""

import base64
import hashlib
import html
import json
import unittest
from urllib.parse import urlencode

from service_case import ServiceCase

CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
STATE = "Xy_9-abcdefghijklmnopq"


def bridge(tag="en", **overrides):
    query = {"challenge": CHALLENGE, "provider": "google", "state": STATE, **overrides}
    return f"/{tag}/auth/native-bridge?" + urlencode(query, doseq=True)


class Bridge(ServiceCase):
    # Started with the error outcome, so the flag is what the first answer shows.
    service_args = ["--oauth-outcome", "error"]

    def ask(self, method, path):
        response = self.exchange(method, path)
        return response.status, response.getheader("Location"), response.body.decode()

    def set_outcome(self, outcome):
        return self.ask("POST", "/__control/oauth?outcome=" + outcome)

    def assert_sends_back(self, path, location):
        status, given, body = self.ask("GET", path)
        self.assertEqual((status, given), (302, location), path)
        self.assertIn(f'href="{html.escape(location)}"', body, "the link for a browser that asks")

    def test_outcome_comes_from_the_flag_then_from_control(self):
        self.assert_sends_back(bridge(), f"cz.quorvin.app://auth?state={STATE}&error=auth_failed")

        self.assertEqual(self.set_outcome("code")[0], 200)
        # The documented code: unpadded URL-safe Base64 of the challenge's SHA-256, 43 characters.
        digest = hashlib.sha256(CHALLENGE.encode()).digest()
        code = base64.urlsafe_b64encode(digest).decode().rstrip("=")
        for tag in ("en", "pt-BR", "zh-Hant-TW", "es-419"):
            with self.subTest(tag=tag):
                self.assert_sends_back(bridge(tag), f"cz.quorvin.app://auth?state={STATE}&code={code}")
        # The provider picks no outcome of its own.
        status, location, _ = self.ask("GET", bridge(provider="discord"))
        self.assertEqual(status, 302)
        self.assertIn("&code=", location)

        status, _, body = self.set_outcome("maybe")
        self.assertEqual(status, 400, body)
        self.assertEqual(json.loads(self.ask("GET", "/__control/oauth")[2]), {"outcome": "code"})

        self.set_outcome("error")
        self.assert_sends_back(bridge(), f"cz.quorvin.app://auth?state={STATE}&error=auth_failed")

    def test_bad_parameters_are_refused(self):
        cases = {
            "provider": [bridge(provider="github"), bridge(provider="Google"), bridge(provider="")],
            "state": [bridge(state=STATE[:-1]), bridge(state=STATE + "a"),
                      bridge(state=STATE[:-1] + "."), bridge(state=[STATE, STATE]),
                      "/en/auth/native-bridge?" + urlencode({"challenge": CHALLENGE,
                                                             "provider": "google"})],
            "challenge": [bridge(challenge=CHALLENGE[:-1]), bridge(challenge=CHALLENGE[:-1] + "+"),
                          bridge(challenge=CHALLENGE[:-1] + "=")],
        }
        for name, paths in cases.items():
            for path in paths:
                with self.subTest(path=path):
                    status, location, body = self.ask("GET", path)
                    self.assertEqual((status, location, body), (400, None, f"invalid {name}\n"))

    def test_only_language_tags_lead_to_the_bridge(self):
        query = bridge().split("?", 1)[1]
        for prefix in ("", "/e", "/toolongtag", "/en_US", "/en-", "/en--US", "/en/x"):
            with self.subTest(prefix=prefix):
                self.assertEqual(self.ask("GET", f"{prefix}/auth/native-bridge?{query}")[0], 404)
        self.assertEqual(self.ask("GET", f"/en/auth/native-bridge/?{query}")[0], 404)

    def test_stats_count_bridge_requests(self):
        self.ask("POST", "/__control/reset")
        self.ask("GET", bridge())
        self.ask("GET", bridge(provider="github"))
        stats = json.loads(self.ask("GET", "/__control/stats")[2])
        self.assertEqual(stats, {"HEAD": 0, "GET": 0, "OPTIONS": 0, "bridge": 2, "authorizations": 0})
        self.ask("POST", "/__control/reset")
        self.assertEqual(json.loads(self.ask("GET", "/__control/stats")[2])["bridge"], 0)


if __name__ == "__main__":
    unittest.main()
