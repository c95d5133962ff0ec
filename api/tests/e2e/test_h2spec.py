"""HTTP/2 conformance: h2spec, the RFC 9113 and RFC 7541 tester, against the TLS port on the
forwarding path, in its plain and its strict mode, with each HTTP/2 engine (libnghttp2 and our
own). Every case must pass; the one case it skips (the concurrent stream limit) needs a limit
the proxy does not announce."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Proxy, make_certificate
from upstream import FakeUpstream

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def find_h2spec():
    """The tester beside the repository (the workplace's tools), or one on the PATH."""
    for candidate in (os.environ.get("STAVORA_H2SPEC"),
                      os.path.join(ROOT, "..", "shared", "tools", "h2spec"),
                      shutil.which("h2spec")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class H2specTest(unittest.TestCase):
    def test_every_case_passes_plain_and_strict(self):
        h2spec = find_h2spec()
        if h2spec is None:
            if os.environ.get("CI") == "true":
                self.fail("h2spec not found beside the repository (../shared/tools/h2spec), in "
                          "STAVORA_H2SPEC or on the PATH")
            self.skipTest("h2spec not found")
        certs = tempfile.mkdtemp(prefix="stavora_h2spec_")
        upstream = FakeUpstream()
        try:
            make_certificate(certs)
            for engine in ("nghttp2", "own"):
                with Proxy(expect_listeners=2, REST_URL=upstream.url, TLS_PORT="0",
                           TLS_CRT=os.path.join(certs, "cert.pem"),
                           TLS_KEY=os.path.join(certs, "key.pem"),
                           STAVORA_HTTP2_CODEC=engine) as proxy:
                    self.run_h2spec(h2spec, proxy, engine)
        finally:
            upstream.close()
            shutil.rmtree(certs, ignore_errors=True)

    def run_h2spec(self, h2spec, proxy, engine):
        for mode, extra in (("plain", []), ("strict", ["-S"])):
            with self.subTest(engine=engine, mode=mode):
                done = subprocess.run(
                    [h2spec, "-h", "127.0.0.1", "-p", str(proxy.ports[1]), "-t", "-k",
                     "-P", "/v1/h2spec", "-o", "3", *extra],
                    capture_output=True, text=True, timeout=240)
                summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
                failures = re.findall(r"^\s*×.*$", done.stdout, re.MULTILINE)
                self.assertEqual(done.returncode, 0,
                                 f"{engine} {mode}: {summary}\n" + "\n".join(failures[:20]))
                self.assertRegex(summary, r" 0 failed")


if __name__ == "__main__":
    unittest.main()
