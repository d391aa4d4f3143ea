#!/usr/bin/python3
"""Drives the askdb page in headless Chromium: asks a question with the keyboard, waits for the
answer, and checks what the page shows (the database's name, the tables and example questions of
the empty page, the answer, SQL, the result table with its header and a CSV download, the chart,
the progress in plain words, the list of questions), then asks a question that gives up and checks
that the page says so. Saves screenshots of the empty, answered and gave-up pages.

Usage: serve_browser.py URL EXPECTATIONS_JSON SCREENSHOT_DIR
EXPECTATIONS_JSON: {"question", "answer", "sql", "row_cell", "row_count", "columns", "rows",
                    "database_name", "give_up_question", "code_contains"}
Exit status 0 when every check holds; otherwise 1 with the failed check on standard error.
"""

import csv
import io
import json
import os
import re
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def start_browser(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--window-size=1100,1400"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


def expected_csv(columns, rows):
    """The CSV Python's csv module writes for these rows (None as an empty field)."""
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    writer.writerow(columns)
    writer.writerows(rows)
    return out.getvalue()


def wait_for_outcome(driver, what):
    try:
        WebDriverWait(driver, 150).until(
            lambda d: d.find_element(By.ID, "answer-block").is_displayed()
            or d.find_element(By.ID, "outcome").is_displayed())
    except TimeoutException:
        raise CheckFailed("no outcome for %s within 150 s; state: %s"
                          % (what, text_of(driver, "current-state")))


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).get_attribute("textContent")


def full_page_screenshot(driver, path, width, mobile):
    """The whole page at `width` CSS pixels, as tall as its content."""
    metrics = {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": mobile}
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    metrics["height"] = int(driver.execute_script("return document.documentElement.scrollHeight"))
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    driver.save_screenshot(path)


def run(driver, url, expect, screenshots, downloads):
    driver.get(url)
    WebDriverWait(driver, 30).until(
        lambda d: text_of(d, "server-state") != "", "the page never reached the server")
    box = driver.find_element(By.ID, "question")
    check(driver.switch_to.active_element == box, "the question box has the focus on load")
    check(text_of(driver, "db-name") == expect["database_name"],
          "the header names the database, got %r" % text_of(driver, "db-name"))

    # The empty page: the tables with their columns, and example questions that fill the box.
    WebDriverWait(driver, 30).until(
        lambda d: d.find_element(By.ID, "welcome").is_displayed(), "the empty page shows no tables")
    tables = [li.get_attribute("textContent") for li in driver.find_elements(By.CSS_SELECTOR, "#tables li")]
    check(any(t.startswith("orders (order_id,") for t in tables), "the tables are listed: %r" % tables)
    examples = driver.find_elements(By.CSS_SELECTOR, "#examples button")
    check(len(examples) >= 2, "example questions are offered")
    full_page_screenshot(driver, os.path.join(screenshots, "serve-page-empty.png"), 1100, False)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    examples[0].click()
    check(box.get_attribute("value") == examples[0].get_attribute("textContent"),
          "an example question fills the box")
    box.clear()

    # Shift+Enter is a new line, not a question.
    box.send_keys("first line")
    ActionChains(driver).key_down(Keys.SHIFT).send_keys(Keys.ENTER).key_up(Keys.SHIFT).perform()
    box.send_keys("second line")
    check(box.get_attribute("value") == "first line\nsecond line",
          "Shift+Enter puts a line break in the box, got %r" % box.get_attribute("value"))
    check(not driver.find_element(By.ID, "history-block").is_displayed(),
          "Shift+Enter asked nothing")

    # Enter asks.
    box.clear()
    box.send_keys(expect["question"])
    box.send_keys(Keys.ENTER)

    wait_for_outcome(driver, "the question")
    check(not driver.find_element(By.ID, "outcome").is_displayed(),
          "the question did not fail: " + text_of(driver, "outcome"))
    check(text_of(driver, "current-state").startswith("Answered in "), "the state says answered")
    check(not driver.find_element(By.ID, "welcome").is_displayed(), "the empty page gave way")

    answer = text_of(driver, "answer")
    check(answer.startswith(expect["answer"]), "the answer is shown, got %r" % answer)
    check(text_of(driver, "current-question") == expect["question"], "the question is shown")
    check(box.get_attribute("value") == "", "the box is empty again after asking")

    sql = text_of(driver, "sql")
    check(sql == expect["sql"], "the SQL is shown, got %r" % sql)
    check(driver.find_element(By.ID, "copy-sql").is_displayed(), "the SQL has a copy button")

    headers = [th.get_attribute("textContent") for th in driver.find_elements(By.CSS_SELECTOR, "#rows th")]
    check(headers == expect["columns"], "the table has header cells %r, got %r" % (expect["columns"], headers))
    cells = [td.get_attribute("textContent") for td in driver.find_elements(By.CSS_SELECTOR, "#rows td")]
    check(expect["row_cell"] in cells, "a result row holds %r; cells: %r" % (expect["row_cell"], cells))
    numbers = driver.find_elements(By.CSS_SELECTOR, "#rows tbody td:nth-child(2)")
    check(numbers and all(td.value_of_css_property("text-align") == "right" for td in numbers),
          "the revenue column is aligned right")
    check(driver.find_element(By.CSS_SELECTOR, ".table-wrap").value_of_css_property("overflow-y") == "auto",
          "a long table scrolls inside its box")
    note = text_of(driver, "rows-note")
    check(re.match(r"^%d rows?$" % expect["row_count"], note), "the rows are counted, got %r" % note)

    # Download CSV: the file holds the header and the rows, as Python's csv module writes them.
    driver.find_element(By.ID, "download-csv").click()
    target = os.path.join(downloads, "askdb-result.csv")
    deadline = time.time() + 30
    while not os.path.exists(target) and time.time() < deadline:
        time.sleep(0.2)
    check(os.path.exists(target), "Download CSV saved askdb-result.csv; the folder holds %r"
          % os.listdir(downloads))
    with open(target, newline="", encoding="utf-8") as f:
        downloaded = f.read()
    wanted = expected_csv(expect["columns"], expect["rows"])
    check(downloaded == wanted, "the CSV holds the rows: %r, expected %r" % (downloaded, wanted))

    code_block = driver.find_element(By.ID, "code-block")
    check(code_block.is_displayed(), "the analysis code is offered")
    check(code_block.get_attribute("open") is None, "the analysis code starts folded")
    check(expect["code_contains"] in text_of(driver, "code"), "the analysis code is the run's")

    WebDriverWait(driver, 30).until(
        lambda d: d.execute_script(
            "const i = document.getElementById('chart'); return i.complete && i.naturalWidth > 0"),
        "the chart image never loaded")
    width = driver.execute_script("return document.getElementById('chart').naturalWidth")
    check(width > 0, "the chart has a width")
    check(driver.find_element(By.ID, "chart").is_displayed(), "the chart is shown")

    steps = driver.find_elements(By.CSS_SELECTOR, "#progress li")
    names = [li.find_element(By.CSS_SELECTOR, ".label").get_attribute("textContent") for li in steps]
    check("Writing SQL" in names and "Writing the answer" in names,
          "the progress shows the steps in plain words, got %r" % names)
    check(not any(n.endswith("_node") for n in names), "no node names in the progress: %r" % names)
    check(all("ended" in li.get_attribute("class") for li in steps), "every node shows as ended")
    check(not any("failed" in li.get_attribute("class") for li in steps), "no step failed")

    history = driver.find_elements(By.CSS_SELECTOR, "#history li .q")
    check([h.get_attribute("textContent") for h in history] == [expect["question"]],
          "the session list holds the question")

    full_page_screenshot(driver, os.path.join(screenshots, "serve-page.png"), 1100, False)

    # A phone-sized screen: nothing wider than it, and the answer on the first screen.
    full_page_screenshot(driver, os.path.join(screenshots, "serve-page-phone.png"), 390, True)
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    check(overflow <= 1, "the page fits a phone-sized screen (%d px too wide)" % overflow)
    answer_top = driver.execute_script(
        "return document.getElementById('answer-block').getBoundingClientRect().top + window.scrollY")
    check(answer_top < 800, "on a phone the answer starts on the first screen (at %d px)" % answer_top)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # A question that gives up is shown as given up: no green "Answered", failed steps marked,
    # each refused query with its error.
    box = driver.find_element(By.ID, "question")
    box.send_keys(expect["give_up_question"])
    box.send_keys(Keys.ENTER)
    wait_for_outcome(driver, "the question that gives up")
    WebDriverWait(driver, 30).until(
        lambda d: d.find_element(By.ID, "outcome").is_displayed(), "the outcome is never shown")
    state = text_of(driver, "current-state")
    check(state.startswith("Gave up"), "the state says gave up, got %r" % state)
    outcome = driver.find_element(By.ID, "outcome")
    check("gave_up" in outcome.get_attribute("class") and "Gave up" in text_of(driver, "outcome"),
          "the outcome says gave up, got %r" % text_of(driver, "outcome"))
    failed = driver.find_elements(By.CSS_SELECTOR, "#progress li.failed")
    check(len(failed) >= 1, "the failed SQL runs are marked")
    check(all(li.find_element(By.CSS_SELECTOR, ".label").get_attribute("textContent") == "Running SQL"
              for li in failed), "the failed steps are the SQL runs")
    errors = [p.get_attribute("textContent") for p in
              driver.find_elements(By.CSS_SELECTOR, "#failed-queries .error")]
    check(errors and all("read-only" in e for e in errors),
          "each refused query shows its error, got %r" % errors)
    check(not driver.find_element(By.ID, "rows-block").is_displayed(), "no rows are offered")
    full_page_screenshot(driver, os.path.join(screenshots, "serve-page-gave-up.png"), 1100, False)


def run_in_browser(steps, failure_screenshot):
    """Starts Chromium with a fresh profile and download folder, runs steps(driver, downloads)
    and returns the exit status: 0 when every check held, 1 (with the failed check on standard
    error and a screenshot at failure_screenshot) when one did not."""
    profile = tempfile.mkdtemp(prefix="askdb-chromium-")
    downloads = tempfile.mkdtemp(prefix="askdb-downloads-")
    driver = None
    try:
        driver = start_browser(profile, downloads)
        steps(driver, downloads)
        print("browser checks passed")
        return 0
    except CheckFailed as e:
        print("browser check failed: %s" % e, file=sys.stderr)
        if driver is not None:
            driver.save_screenshot(failure_screenshot)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)


def main():
    url, expectations, screenshots = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    os.makedirs(screenshots, exist_ok=True)
    return run_in_browser(
        lambda driver, downloads: run(driver, url, expectations, screenshots, downloads),
        os.path.join(screenshots, "serve-page-failed.png"))


if __name__ == "__main__":
    sys.exit(main())
