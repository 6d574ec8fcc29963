# The fleet's page as a person sees it: loaded from its file in headless
# Chromium (Debian's chromium and chromium-driver, through python3-selenium),
# its rows, the failed host's cause and a filter's effect read from the DOM,
# and a screenshot kept.
#
#   python3 fleet_page.py PAGE SCREENSHOT HOSTS FAILING CAUSE
#
# Exit 0 when every check holds, 1 with the failed checks named, 77 when the
# browser or its driver is not installed.
import os
import shutil
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,900",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main(page, screenshot, hosts, failing, cause):
    for needed in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(needed):
            print("skipped: %s is not installed" % needed)
            return 77
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok else ": " + detail))
        if not ok:
            failures.append(what)

    profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
    driver = browser(profile)
    try:
        driver.get("file://" + os.path.abspath(page))
        rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tbody tr")
        names = sorted({row.get_attribute("data-host") for row in rows})
        check("the page has a row for each of the %d hosts" % hosts, len(names) == hosts, ", ".join(names))
        failed = [row for row in rows if row.get_attribute("data-host") == failing]
        check("the failing host has its row", len(failed) == 1, str(len(failed)))
        if failed:
            state = failed[0].find_element(By.CSS_SELECTOR, "td.state").text
            shown_cause = failed[0].find_element(By.CSS_SELECTOR, "td.cause").text
            check("its state is failed", state == "failed", state)
            check("its cause is shown", cause in shown_cause, shown_cause)
        others = [row.find_element(By.CSS_SELECTOR, "td.state").text for row in rows
                  if row.get_attribute("data-host") != failing]
        check("every other host is ok", others and all(s == "ok" for s in others), ", ".join(others))
        Select(driver.find_element(By.ID, "state")).select_by_value("failed")
        visible = [row.get_attribute("data-host") for row in rows if row.is_displayed()]
        check("the state filter shows the failed host alone", visible == [failing], ", ".join(visible))
        check("and says how many rows it shows",
              driver.find_element(By.ID, "shown").text == "1 of %d rows shown" % len(rows),
              driver.find_element(By.ID, "shown").text)
        Select(driver.find_element(By.ID, "state")).select_by_value("")
        driver.save_screenshot(screenshot)
        check("a screenshot is kept", os.path.getsize(screenshot) > 0, screenshot)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.stderr.write("usage: fleet_page.py PAGE SCREENSHOT HOSTS FAILING CAUSE\n")
        sys.exit(64)
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]))
