#!/usr/bin/python3
"""Drives the askdb page's conversations in headless Chromium: asks a question, then a follow-up
in the follow-up box, and checks that the page shows the earlier turn above it and what the
follow-up was understood as; reloads and checks that the conversation comes back; starts a new
conversation, reopens the first from the list and asks another follow-up there. Saves a
screenshot of the thread.

Usage: serve_conversation_browser.py URL EXPECTATIONS_JSON SCREENSHOT_DIR
EXPECTATIONS_JSON: {"first", "first_answer", "second", "second_meant", "second_answer", "third",
                    "third_meant", "third_answer"}
Exit status 0 when every check holds; otherwise 1 with the failed check on standard error.
"""

import json
import os
import sys

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

# The browser and the checks are the page test's (this script's folder is on the path).
from serve_browser import CheckFailed, check, run_in_browser, text_of


def shown(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def wait(driver, condition, what, seconds=150):
    try:
        WebDriverWait(driver, seconds).until(condition)
    except TimeoutException:
        raise CheckFailed("%s: not within %d s; state %r, answer %r, thread %r"
                          % (what, seconds, text_of(driver, "current-state"),
                             text_of(driver, "answer"), text_of(driver, "thread")))


def run(driver, url, expect, screenshots):
    driver.get(url)
    wait(driver, lambda d: text_of(d, "server-state") != "", "the page reaches the server", 30)
    check(not shown(driver, "follow-up-form"), "no follow-up box before a question")

    # A first question, from the box at the top.
    box = driver.find_element(By.ID, "question")
    box.send_keys(expect["first"])
    box.send_keys(Keys.ENTER)
    wait(driver, lambda d: text_of(d, "answer") == expect["first_answer"], "the first answer")
    wait(driver, lambda d: shown(d, "follow-up-form"), "the follow-up box after the answer", 10)
    check(not shown(driver, "understood"), "a first question is not 'understood as' anything")
    check(not shown(driver, "thread"), "a first question has no earlier turns")

    # The follow-up, typed into the follow-up box.
    follow_up = driver.find_element(By.ID, "follow-up")
    follow_up.send_keys(expect["second"])
    follow_up.send_keys(Keys.ENTER)
    wait(driver, lambda d: text_of(d, "answer") == expect["second_answer"], "the follow-up's answer")
    check(text_of(driver, "current-question") == expect["second"],
          "the follow-up is shown as typed, got %r" % text_of(driver, "current-question"))
    check(shown(driver, "understood") and expect["second_meant"] in text_of(driver, "understood"),
          "the page says what the follow-up was understood as, got %r"
          % text_of(driver, "understood"))
    check(shown(driver, "thread") and expect["first"] in text_of(driver, "thread")
          and expect["first_answer"] in text_of(driver, "thread"),
          "the earlier turn is shown above, got %r" % text_of(driver, "thread"))
    driver.save_screenshot(os.path.join(screenshots, "serve-page-conversation.png"))

    # A reload brings the conversation back: both turns, and the follow-up box.
    driver.refresh()
    wait(driver, lambda d: expect["second"] in text_of(d, "thread"), "the thread after a reload", 30)
    check(expect["first"] in text_of(driver, "thread"), "the first turn after a reload")
    check(expect["second_meant"] in text_of(driver, "thread"),
          "what the follow-up was understood as, after a reload")
    check(shown(driver, "follow-up-form"), "the follow-up box after a reload")
    wait(driver, lambda d: shown(d, "conversations-block")
         and expect["first"] in text_of(d, "conversations"), "the list of conversations", 30)

    # "New conversation" leaves it; the list reopens it, and a follow-up there goes on with it.
    driver.find_element(By.ID, "new-conversation").click()
    check(not shown(driver, "current"), "a new conversation shows no thread")
    buttons = driver.find_elements(By.CSS_SELECTOR, "#conversations button")
    check(len(buttons) == 1, "one conversation listed, got %d" % len(buttons))
    buttons[0].click()
    wait(driver, lambda d: expect["second"] in text_of(d, "thread"), "the reopened thread", 30)
    follow_up = driver.find_element(By.ID, "follow-up")
    follow_up.send_keys(expect["third"])
    follow_up.send_keys(Keys.ENTER)
    wait(driver, lambda d: text_of(d, "answer") == expect["third_answer"], "the third answer")
    check(expect["third_meant"] in text_of(driver, "understood"),
          "the third question was understood with the reopened turns, got %r"
          % text_of(driver, "understood"))
    thread = text_of(driver, "thread")
    check(expect["first"] in thread and expect["second"] in thread,
          "both earlier turns above the third, got %r" % thread)


def main():
    url, expectations, screenshots = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    os.makedirs(screenshots, exist_ok=True)
    return run_in_browser(
        lambda driver, downloads: run(driver, url, expectations, screenshots),
        os.path.join(screenshots, "serve-page-conversation-failed.png"))


if __name__ == "__main__":
    sys.exit(main())
