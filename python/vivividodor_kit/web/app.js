"use strict";
// The page talks to the same JSON endpoints as any other client.

const $ = (id) => document.getElementById(id);

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const data = await response.json().catch(() => ({ detail: response.statusText }));
  if (!response.ok) {
    throw new Error(typeof data.detail === "string" ? data.detail : JSON.stringify(data.detail));
  }
  return data;
}

function showError(message) {
  $("error").textContent = message;
  $("error").hidden = !message;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The text with the given [start, end) stretches wrapped in <mark>.
function highlighted(text, spans) {
  const chars = Array.from(text);
  const container = element("p", "text");
  let at = 0;
  for (const [start, end] of spans) {
    container.append(chars.slice(at, start).join(""));
    container.append(element("mark", "", chars.slice(start, end).join("")));
    at = end;
  }
  container.append(chars.slice(at).join(""));
  return container;
}

function showWords(target, words) {
  target.replaceChildren();
  for (const { word, term } of words) {
    const node = element("span", term === null ? "word dropped" : "word term", word);
    if (term !== null && term !== word) node.title = term;
    target.append(node);
  }
}

async function showCut(query, text) {
  try {
    const [queryCut, textCut] = await Promise.all([post("/cut", { text: query }), post("/cut", { text })]);
    showWords($("cut-query"), queryCut.words);
    showWords($("cut-text"), textCut.words);
    $("cut-view").hidden = false;
    $("cut-view").scrollIntoView({ block: "nearest" });
  } catch (error) {
    showError(error.message);
  }
}

function showHits(result) {
  const list = $("hits");
  list.replaceChildren();
  for (const hit of result.hits) {
    const item = element("li", "hit");
    const meta = element("div", "meta");
    meta.append(element("span", "score", hit.score.toFixed(4)), ` · id ${hit.id}`);
    if (hit.matched.length) meta.append(` · matched: ${hit.matched.join(" ")}`);
    const button = element("button", "cut", "How was this cut");
    button.type = "button";
    button.addEventListener("click", () => showCut(result.query, hit.text));
    meta.append(" ", button);
    item.append(meta, highlighted(hit.text, hit.highlights));
    list.append(item);
  }
  $("no-hits").hidden = result.hits.length > 0;
}

async function search(event) {
  event.preventDefault();
  const query = $("query").value;
  $("cut-view").hidden = true;
  $("hits").replaceChildren();
  $("no-hits").hidden = true;
  $("query-cut").hidden = true;
  showError("");
  if (!query.trim()) {
    showError("Type a query first: the query is empty.");
    return;
  }
  try {
    const topK = parseInt($("top-k").value, 10) || 10;
    const data = await post("/search", { query, top_k: topK, highlight: true });
    const result = data.results[0];
    showHits(result);
    const cut = await post("/cut", { text: query });
    showWords($("query-words"), cut.words);
    $("query-cut").hidden = false;
  } catch (error) {
    showError(error.message);
  }
}

async function showStatus() {
  try {
    const response = await fetch("/health");
    const health = await response.json();
    $("status").textContent = `BM25 search over ${health.documents} documents`;
  } catch (error) {
    showError("The service does not answer.");
  }
}

$("search-form").addEventListener("submit", search);
showStatus();
