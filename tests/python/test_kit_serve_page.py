"""The search page in a real headless Chromium, against `vivividodor serve`.

tests/run installs chromium and chromium-driver and sets
VIVIVIDODOR_BROWSER_TEST=1, and then these tests fail rather than skip when
the browser is missing; elsewhere they run when it is there.
"""

import os
import shutil

import pytest

from vivividodor_kit import Tokenizer

pytest.importorskip("fastapi")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
REQUIRED = os.environ.get("VIVIVIDODOR_BROWSER_TEST") == "1"
if not REQUIRED and not (CHROMIUM and DRIVER):
    pytest.skip("no chromium and chromedriver here (tests/run installs them)", allow_module_level=True)
if not REQUIRED:
    pytest.importorskip("selenium")

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ready  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from test_kit_serve import IDS, METADATA, TEXTS, start_server, stop_server  # noqa: E402

from vivividodor_kit.collection import Collection  # noqa: E402
from vivividodor_kit.term_options import TermOptions  # noqa: E402


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    directory = tmp_path_factory.mktemp("page") / "index"
    Collection.from_texts(TEXTS, IDS, METADATA, options=TermOptions(search=True)).save(directory)
    process, base = start_server(directory)
    yield base
    stop_server(process)


@pytest.fixture(scope="module")
def browser():
    assert CHROMIUM and DRIVER, "chromium and chromedriver must be installed (apt: chromium chromium-driver)"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(argument)
    # The packaged driver, never one fetched at run time.
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()


def wait(browser, condition, seconds=20):
    return WebDriverWait(browser, seconds).until(condition)


def search(browser, base, query):
    browser.get(base + "/")
    wait(browser, ready.text_to_be_present_in_element((By.ID, "status"), "documents"))
    box = browser.find_element(By.ID, "query")
    box.clear()
    box.send_keys(query)
    browser.find_element(By.ID, "search-button").click()


def test_loads_and_shows_the_corpus_size(browser, site):
    browser.get(site + "/")
    wait(browser, ready.text_to_be_present_in_element((By.ID, "status"), f"over {len(TEXTS)} documents"))
    assert browser.title == "vivividodor search"


def test_search_shows_hits_with_scores_and_highlighted_terms(browser, site):
    search(browser, site, "北京足球")
    wait(browser, ready.visibility_of_element_located((By.CSS_SELECTOR, "#hits .hit")))
    hits = browser.find_elements(By.CSS_SELECTOR, "#hits .hit")
    first = hits[0]
    assert first.find_element(By.CSS_SELECTOR, ".text").text == "北京的足球比赛门票已经卖完了。"
    assert [m.text for m in first.find_elements(By.TAG_NAME, "mark")] == ["北京", "足球"]
    assert float(first.find_element(By.CSS_SELECTOR, ".score").text) > 0
    assert "id news-02" in first.find_element(By.CSS_SELECTOR, ".meta").text
    for hit in hits:
        assert {m.text for m in hit.find_elements(By.TAG_NAME, "mark")} <= {"北京", "足球"}
    query_words = wait(browser, ready.visibility_of_element_located((By.ID, "query-words")))
    assert [w.text for w in query_words.find_elements(By.CSS_SELECTOR, ".word")] == ["北京", "足球"]


def test_how_a_hit_was_cut(browser, site):
    search(browser, site, "图书馆")
    button = wait(browser, ready.element_to_be_clickable((By.CSS_SELECTOR, "#hits .hit button.cut")))
    text = browser.find_element(By.CSS_SELECTOR, "#hits .hit .text").text
    button.click()
    view = wait(browser, ready.visibility_of_element_located((By.ID, "cut-view")))
    words = [w.text for w in view.find_elements(By.CSS_SELECTOR, "#cut-text .word")]
    assert words == Tokenizer().jieba.cut_for_search(text)
    dropped = [w.text for w in view.find_elements(By.CSS_SELECTOR, "#cut-text .word.dropped")]
    assert "。" in dropped
    assert [w.text for w in view.find_elements(By.CSS_SELECTOR, "#cut-query .word")] == ["图书", "书馆", "图书馆"]


@pytest.mark.parametrize("query", ["", "   "])
def test_an_empty_query_shows_an_error(browser, site, query):
    search(browser, site, query)
    error = wait(browser, ready.visibility_of_element_located((By.ID, "error")))
    assert "empty" in error.text
    assert browser.find_elements(By.CSS_SELECTOR, "#hits .hit") == []


def test_an_error_from_the_service_is_shown(browser, site):
    search(browser, site, "足球")
    wait(browser, ready.visibility_of_element_located((By.CSS_SELECTOR, "#hits .hit")))
    browser.execute_script("document.getElementById('top-k').value = '1000'")
    browser.find_element(By.ID, "search-button").click()
    error = wait(browser, ready.visibility_of_element_located((By.ID, "error")))
    assert "top_k: Input should be less than or equal to 100" in error.text
