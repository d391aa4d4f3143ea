#!/usr/bin/python3
"""Opens the HTML report of askdb eval in headless Chromium and checks what it shows: the
figures, the four charts as loaded images with a size, and a row per question with the wrong one
marked. Saves a screenshot of the whole page.

Usage: eval_browser.py REPORT_HTML EXPECTATIONS_JSON SCREENSHOT_DIR
EXPECTATIONS_JSON: {"questions", "correct", "accuracy", "wrong_question"}
Exit status 0 when every check holds; otherwise 1 with the failed check on standard error.
"""

import json
import os
import pathlib
import shutil
import sys
import tempfile

from selenium.webdriver.common.by import By

# The browser set-up and the checks are the page test's own.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import CheckFailed, check, full_page_screenshot, start_browser  # noqa: E402


def main():
    report, expectations, screenshots = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    os.makedirs(screenshots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="eval-browser-")
    driver = start_browser(profile, profile)
    try:
        driver.get(pathlib.Path(report).resolve().as_uri())
        text = lambda element_id: driver.find_element(By.ID, element_id).text.strip()
        check(text("questions") == str(expectations["questions"]),
              "questions: %r" % text("questions"))
        check(text("correct") == str(expectations["correct"]), "correct: %r" % text("correct"))
        check(text("accuracy") == expectations["accuracy"], "accuracy: %r" % text("accuracy"))
        for chart in ("path", "failure", "latency", "calls"):
            image = driver.find_element(By.ID, "chart-" + chart)
            loaded = driver.execute_script(
                "return arguments[0].complete && arguments[0].naturalWidth", image)
            check(loaded and loaded > 100, "chart %s did not load (width %r)" % (chart, loaded))
        rows = driver.find_elements(By.CSS_SELECTOR, "#question-table tr")[1:]
        check(len(rows) == expectations["questions"],
              "%d question rows, expected %d" % (len(rows), expectations["questions"]))
        wrong = [r for r in rows if r.find_elements(By.CSS_SELECTOR, "td.bad")]
        check(len(wrong) == 1 and expectations["wrong_question"] in wrong[0].text,
              "the wrong question is not the one marked: %r" % [w.text for w in wrong])
        full_page_screenshot(driver, os.path.join(screenshots, "eval-report.png"), 1300, False)
        print("report checks passed")
        return 0
    except CheckFailed as e:
        driver.save_screenshot(os.path.join(screenshots, "eval-report-failed.png"))
        print("check failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
