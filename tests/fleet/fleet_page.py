# The fleet's page as a person sees it: loaded from its file in headless
# Chromium (Debian's chromium and chromium-driver, through python3-selenium),
# its rows, what each host that is not ok shows, each state filter's effect
# (from the select and from the address) read from the DOM, and a screenshot
# kept.
#
#   python3 fleet_page.py PAGE SCREENSHOT HOSTS EXPECT...
#
# Each EXPECT is HOST|STATES|CHECK|CHECK...: the host's one row has the
# states STATES (space-separated, the weightiest first), and each CHECK is
# SELECTOR=TEXT (the text of the element SELECTOR finds in the row is TEXT)
# or SELECTOR~TEXT (it holds TEXT). Every host not named is ok.
#
# Exit 0 when every check holds, 1 with the failed checks named, 77 when the
# browser or its driver is not installed.
import os
import re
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


def parse_expectation(text):
    host, states, *checks = text.split("|")
    parsed = []
    for check in checks:
        match = re.match(r"([^=~]+)([=~])(.*)$", check, re.S)
        if not match:
            raise ValueError("a check is SELECTOR=TEXT or SELECTOR~TEXT: " + check)
        parsed.append(match.groups())
    return host, states.split(), parsed


def main(page, screenshot, hosts, expectations):
    for needed in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(needed):
            print("skipped: %s is not installed" % needed)
            return 77
    expected = {}
    for text in expectations:
        host, states, checks = parse_expectation(text)
        expected[host] = (states, checks)
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok else ": " + detail))
        if not ok:
            failures.append(what)

    def visible(rows):
        return sorted(row.get_attribute("data-host") for row in rows if row.is_displayed())

    profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
    driver = browser(profile)
    try:
        address = "file://" + os.path.abspath(page)
        driver.get(address)
        rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tbody tr")
        names = sorted({row.get_attribute("data-host") for row in rows})
        check("the page has a row for each of the %d hosts" % hosts, len(names) == hosts, ", ".join(names))
        check("and one row for each", len(rows) == hosts, str(len(rows)))
        for host, (states, checks) in sorted(expected.items()):
            mine = [row for row in rows if row.get_attribute("data-host") == host]
            check("%s has its row" % host, len(mine) == 1, str(len(mine)))
            if len(mine) != 1:
                continue
            shown = mine[0].find_element(By.CSS_SELECTOR, "td.state").text
            check("%s is %s" % (host, " and ".join(states)), shown.split() == states, shown)
            for selector, how, text in checks:
                found = mine[0].find_elements(By.CSS_SELECTOR, selector)
                got = found[0].text if found else None
                ok = got is not None and (got == text if how == "=" else text in got)
                check("%s shows %s %s %r" % (host, selector, "as" if how == "=" else "holding", text), ok, repr(got))
        others = [row.find_element(By.CSS_SELECTOR, "td.state").text for row in rows
                  if row.get_attribute("data-host") not in expected]
        check("every other host is ok", others and all(s == "ok" for s in others), ", ".join(others))

        # Each state filter shows exactly the hosts in that state, a host in
        # two states under both.
        for state in sorted({s for states, _ in expected.values() for s in states}):
            Select(driver.find_element(By.ID, "state")).select_by_value(state)
            want = sorted(h for h, (states, _) in expected.items() if state in states)
            check("the state filter %s shows %s" % (state, ", ".join(want)), visible(rows) == want,
                  ", ".join(visible(rows)))
            check("and says how many rows it shows",
                  driver.find_element(By.ID, "shown").text == "%d of %d rows shown" % (len(want), len(rows)),
                  driver.find_element(By.ID, "shown").text)
        Select(driver.find_element(By.ID, "state")).select_by_value("")
        check("no filter shows every host", visible(rows) == names, ", ".join(visible(rows)))
        driver.save_screenshot(screenshot)
        check("a screenshot is kept", os.path.getsize(screenshot) > 0, screenshot)

        # The same filters from the address, as a bookmark gives them.
        for state in sorted({s for states, _ in expected.values() for s in states}):
            driver.get(address + "#state=" + state)
            driver.refresh()
            rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tbody tr")
            want = sorted(h for h, (states, _) in expected.items() if state in states)
            check("the address's #state=%s shows %s" % (state, ", ".join(want)), visible(rows) == want,
                  ", ".join(visible(rows)))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.stderr.write("usage: fleet_page.py PAGE SCREENSHOT HOSTS EXPECT...\n")
        sys.exit(64)
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]))
