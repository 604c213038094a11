"""The sample site in a real headless browser: the page and its assets load, every request counts."""

import os
import re
import unittest

from cdp import Browser, find_chromium
from harness import Service, get, wait_until

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site")
ARTIFACTS = os.environ.get("QUORPY_ARTIFACTS", os.path.join(os.path.dirname(__file__), "..", "build", "artifacts"))


@unittest.skipUnless(find_chromium(), "chromium is not installed")
class BrowserVisit(unittest.TestCase):
    def test_page_load_counts_the_page_and_its_three_assets(self):
        with Service(cwd=SITE) as svc:
            svc.wait_ready()
            browser = Browser()
            try:
                browser.navigate("http://localhost:8080/app/")
                self.assertEqual(browser.evaluate("document.title"), "Quorpy")
                self.assertEqual(browser.evaluate("document.body.dataset.ready"), "yes")
                # the stylesheet applied and the image decoded
                self.assertEqual(browser.evaluate("getComputedStyle(document.querySelector('h1')).color"),
                                 "rgb(91, 60, 196)")
                self.assertEqual(browser.evaluate("document.querySelector('img').naturalWidth"), 96)
                os.makedirs(ARTIFACTS, exist_ok=True)
                shot = os.path.join(ARTIFACTS, "browser-app.png")
                browser.screenshot(shot)
                with open(shot, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                # the page's own form goes through the validation API
                browser.evaluate("document.getElementById('quorp').value = 'what a kerfuffle';"
                                 "document.querySelector('button').click()")
                text = wait_until(lambda: browser.evaluate("document.getElementById('result').textContent"),
                                  what="the form's answer shown")
                self.assertEqual(text, "Cleaned: what a ****")
            finally:
                browser.close()
            page = get("GET", "/admin/metrics").body.decode()
            self.assertEqual(re.search(r"visited (-?\d+) times", page).group(1), "4")
            self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
