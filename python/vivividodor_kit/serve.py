"""The search service: JSON endpoints for search, cut and encode over one
collection, its OpenAPI description at /docs and /openapi.json, a health
endpoint and a page to try queries at /.

Needs the `serve` extra: ``pip install "vivividodor[serve]"``. Run it with
``vivividodor serve --index DIR`` or, from Python, ``serve(collection)``;
``create_app(collection)`` gives the ASGI application for a server of your
own.
"""

# No postponed annotations here: FastAPI reads the request models of the
# endpoints, which are made per application (their limits), at run time.
import asyncio
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Literal, Optional, Tuple

try:
    from fastapi import FastAPI, HTTPException
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import FileResponse, JSONResponse
    from fastapi.staticfiles import StaticFiles
    from pydantic import BaseModel, ConfigDict, Field, model_validator
except ImportError:
    raise ImportError('the search service needs FastAPI and uvicorn: pip install "vivividodor[serve]"') from None

from . import __version__, ids
from .collection import Collection, Found
from .tokenizer import Tokenizer

WEB_DIR = Path(__file__).resolve().parent / "web"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000

Scope = Dict[str, Any]
Message = Dict[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


@dataclass(frozen=True)
class Limits:
    """What one request may ask: bytes of its body, characters of a text or
    query, queries in one search, hits per query."""

    max_body_bytes: int = 1 << 20
    max_text_chars: int = 10_000
    max_queries: int = 100
    max_top_k: int = 100


class _BodyLimit:
    """Refuses a request body over the limit with 413 before the
    application reads it: the declared length is checked first, and a body
    sent without one is read up to the limit and handed on whole."""

    def __init__(self, app: Any, limit: int):
        self.app = app
        self.limit = limit

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        declared = dict(scope.get("headers") or []).get(b"content-length")
        if declared is not None and (not declared.isdigit() or int(declared) > self.limit):
            await self._refuse(send)
            return
        chunks: List[bytes] = []
        size = 0
        more = True
        while more:
            message = await receive()
            if message["type"] != "http.request":
                return  # the client went away
            chunks.append(message.get("body", b""))
            size += len(chunks[-1])
            if size > self.limit:
                await self._refuse(send)
                return
            more = bool(message.get("more_body"))
        body = b"".join(chunks)
        replayed = False

        async def replay() -> Message:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send)

    async def _refuse(self, send: Send) -> None:
        detail = json.dumps({"detail": f"the request body is larger than {self.limit} bytes"}).encode()
        headers = [(b"content-type", b"application/json"), (b"content-length", str(len(detail)).encode())]
        await send({"type": "http.response.start", "status": 413, "headers": headers})
        await send({"type": "http.response.body", "body": detail})


class SearchHit(BaseModel):
    rank: int
    score: float
    doc: int = Field(description="the document's position in the index, from 0")
    id: str
    text: str
    metadata: Dict[str, Any]
    matched: Optional[List[str]] = Field(None, description="with highlight: the query's terms in this document")
    highlights: Optional[List[Tuple[int, int]]] = Field(
        None, description="with highlight: [start, end) character ranges of the matched terms in the text"
    )


class SearchResult(BaseModel):
    query: str
    hits: List[SearchHit]
    terms: Optional[List[str]] = Field(None, description="with highlight: the query's terms")


class SearchResponse(BaseModel):
    results: List[SearchResult] = Field(description="one for each query, in order")


def _validation_message(exc: RequestValidationError) -> str:
    """One line naming each bad field, as the page shows it."""
    parts = []
    for error in exc.errors():
        where = ".".join(str(p) for p in error.get("loc", ()) if p != "body")
        parts.append(f"{where}: {error.get('msg')}" if where else str(error.get("msg")))
    return "; ".join(parts) or "bad request"


def highlights(text: str, terms: List[str]) -> List[Tuple[int, int]]:
    """The stretches of `text` where any of `terms` occurs, merged, in order."""
    folded = text.casefold()
    haystack = folded if len(folded) == len(text) else text
    spans = []
    for term in terms:
        start = haystack.find(term)
        while term and start >= 0:
            spans.append((start, start + len(term)))
            start = haystack.find(term, start + 1)
    merged: List[Tuple[int, int]] = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((start, end))
    return merged


class _Batches:
    """Searches that arrive while one is being scored wait, and are then
    scored together: one sparse product for many queries costs much less
    than one for each, so a busy service answers more queries the busier it
    is. A search that finds the service idle starts at once. Scoring runs on
    one thread at a time, which also suits a vector database's client."""

    def __init__(self, run: Callable[[List[str], int], List[List[Found]]]):
        self._run = run
        self._pending: List[Tuple[List[str], int, "asyncio.Future[List[List[Found]]]"]] = []
        self._running = False

    async def search(self, queries: List[str], top_k: int) -> List[List[Found]]:
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[List[List[Found]]]" = loop.create_future()
        self._pending.append((queries, top_k, future))
        if not self._running:
            self._running = True
            loop.create_task(self._drain())
        return await future

    async def _drain(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            while self._pending:
                batch, self._pending = self._pending, []
                queries = [q for asked, _, _ in batch for q in asked]
                # The best k of a query begin with its best j for any j < k.
                top_k = max(k for _, k, _ in batch)
                try:
                    results = await loop.run_in_executor(None, self._run, queries, top_k)
                except Exception as exc:  # handed to every waiting request
                    for _, _, future in batch:
                        if not future.done():
                            future.set_exception(exc)
                    continue
                start = 0
                for asked, k, future in batch:
                    if not future.done():  # a client that went away
                        future.set_result([hits[:k] for hits in results[start : start + len(asked)]])
                    start += len(asked)
        finally:
            self._running = False


class _Service:
    """What the endpoints do, apart from the web framework."""

    def __init__(self, collection: Collection):
        self.collection = collection
        self.batches = _Batches(collection.search_many)

    def tokenizer(self) -> Tokenizer:
        tokenize = self.collection.tokenize
        if not isinstance(tokenize, Tokenizer):
            raise HTTPException(400, "this index cuts no text: its documents came already segmented")
        return tokenize

    async def search(self, queries: List[str], top_k: int, highlight: bool) -> List[Dict[str, Any]]:
        results = await self.batches.search(queries, top_k)
        if not highlight:
            return [self._result(query, found, None) for query, found in zip(queries, results)]
        tokenize = self.collection.tokenize

        def described() -> List[Dict[str, Any]]:
            return [self._result(query, found, tokenize) for query, found in zip(queries, results)]

        return await asyncio.get_running_loop().run_in_executor(None, described)

    @staticmethod
    def _result(query: str, found: List[Found], tokenize: Any) -> Dict[str, Any]:
        hits: List[Dict[str, Any]] = [
            {"rank": rank, "score": f.score, "doc": f.doc, "id": f.id, "text": f.text, "metadata": f.metadata}
            for rank, f in enumerate(found, 1)
        ]
        result: Dict[str, Any] = {"query": query, "hits": hits}
        if tokenize is not None:
            terms = list(dict.fromkeys(tokenize(query)))
            result["terms"] = terms
            for hit, f in zip(hits, found):
                held = set(tokenize(f.text))
                matched = [t for t in terms if t in held]
                hit["matched"] = matched
                hit["highlights"] = highlights(f.text, matched)
        return result

    def cut(self, text: str, search: Optional[bool]) -> Dict[str, Any]:
        tokenize = self.tokenizer()
        query_cut = tokenize.search if search is None else search
        words = tokenize.jieba.cut_for_search(text) if query_cut else tokenize.jieba.cut(text)
        terms = [tokenize.terms([w]) for w in words]
        return {
            "search": query_cut,
            "words": [{"word": w, "term": t[0] if t else None} for w, t in zip(words, terms)],
        }

    def encode(self, text: str, kind: str, by_id: bool) -> Dict[str, Any]:
        terms = self.collection.tokenize(text)
        model = self.collection.model
        vector = model.encode_query(terms) if kind == "query" else model.encode_document(terms)
        if by_id:
            return {"terms": terms, "vector": {str(k): w for k, w in ids.by_term_id(vector).items()}}
        return {"terms": terms, "vector": vector}


class _Strict(BaseModel):
    model_config = ConfigDict(extra="forbid", strict=True)


def _add_search(app: Any, service: _Service, limits: Limits) -> None:
    """POST /search, its request model bound by `limits`."""

    class SearchRequest(_Strict):
        query: Optional[str] = Field(None, min_length=1, max_length=limits.max_text_chars)
        queries: Optional[List[str]] = Field(None, min_length=1, max_length=limits.max_queries)
        top_k: int = Field(10, ge=1, le=limits.max_top_k)
        highlight: bool = Field(False, description="add the query's terms, and each hit's matched terms and spans")

        @model_validator(mode="after")
        def one_kind(self) -> "SearchRequest":
            if (self.query is None) == (self.queries is None):
                raise ValueError("give either query or queries")
            for text in [self.query] if self.query is not None else self.queries or []:
                if not text.strip():
                    raise ValueError("a query is empty")
                if len(text) > limits.max_text_chars:
                    raise ValueError(f"a query is longer than {limits.max_text_chars} characters")
            return self

    @app.post("/search", responses={200: {"model": SearchResponse}})
    async def search(request: SearchRequest) -> JSONResponse:
        queries = [request.query] if request.query is not None else list(request.queries or [])
        # The hits are plain data: written out as they are, without a second validation.
        return JSONResponse({"results": await service.search(queries, request.top_k, request.highlight)})


def _add_cut_and_encode(app: Any, service: _Service, limits: Limits) -> None:
    """POST /cut and /encode, their request models bound by `limits`."""

    class CutRequest(_Strict):
        text: str = Field(min_length=1, max_length=limits.max_text_chars)
        search: Optional[bool] = Field(None, description="the query cut; default: as the index cuts")

    class EncodeRequest(_Strict):
        text: str = Field(min_length=1, max_length=limits.max_text_chars)
        kind: Literal["query", "document"] = "query"
        ids: bool = Field(False, description="key the vector by 32-bit term id instead of term")

    @app.post("/cut")
    def cut(request: CutRequest) -> Dict[str, Any]:
        return service.cut(request.text, request.search)

    @app.post("/encode")
    def encode(request: EncodeRequest) -> Dict[str, Any]:
        try:
            return service.encode(request.text, request.kind, request.ids)
        except RuntimeError as exc:
            raise HTTPException(422, f"cannot encode: {exc}") from None


def create_app(collection: Collection, limits: Limits = Limits()) -> Any:
    """The ASGI application serving `collection`."""
    service = _Service(collection)
    app = FastAPI(title="vivividodor", version=__version__, description="BM25 search over Chinese text.")

    @app.exception_handler(RequestValidationError)
    async def bad_request(request: Any, exc: RequestValidationError) -> JSONResponse:
        return JSONResponse({"detail": _validation_message(exc)}, status_code=422)

    @app.get("/health")
    def health() -> Dict[str, Any]:
        return {"status": "ok", "documents": len(collection)}

    _add_search(app, service, limits)
    _add_cut_and_encode(app, service, limits)

    @app.get("/", include_in_schema=False)
    def page() -> FileResponse:
        return FileResponse(WEB_DIR / "index.html")

    app.mount("/static", StaticFiles(directory=str(WEB_DIR)), name="static")
    return _BodyLimit(app, limits.max_body_bytes)


def serve(
    collection: Collection,
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    *,
    limits: Limits = Limits(),
    log_level: str = "info",
) -> None:
    """Serve until interrupted."""
    import uvicorn

    uvicorn.run(create_app(collection, limits), host=host, port=port, log_level=log_level)
