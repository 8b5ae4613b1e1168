"""The login client and the service address, against real servers on 127.0.0.1: what a
login accepts as success, what it sends and where, which redirects it follows, what a
refusal says (never the password), the headers of data requests, the address read
from the environment, masking and the clear-text warning."""

import json
import time
import warnings

import pytest
import requests

import quorvex
from helpers import outcome, run_python
from hostile_servers import Answer, HostileServer, drip_headers, silent
from quorvex.config import config
from quorvex.process_client import login as login_module
from quorvex.process_client.login import Client

pytestmark = pytest.mark.timeout(30)

PASSWORD = 'pä$$-"wörd\u2603'


@pytest.fixture
def at(monkeypatch):
    """at(responder) serves ``responder`` and points the login at it; returns the server."""
    servers = []

    def start(responder):
        server = responder if isinstance(responder, HostileServer) else HostileServer(responder)
        server.__enter__()
        servers.append(server)
        monkeypatch.setattr(config, "base_url", server.url)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def relay(monkeypatch):
    """relay(server, base_url): the login believes the service is at ``base_url`` (a name
    that resolves nowhere); a transport of the caller's own sends each POST to ``server``
    on 127.0.0.1 instead, keeping the path. Returns the list of URLs the login asked for."""
    asked = []

    def start(server, base_url):
        def transport(url, body):
            asked.append(url)
            path = url.split("/", 3)[3]
            return requests.post(f"{server.url}/{path}", json=body, timeout=5, allow_redirects=False)

        monkeypatch.setattr(config, "base_url", base_url)
        monkeypatch.setattr(Client, "transport", transport)
        return asked

    return start


def login(password=PASSWORD):
    return Client().login("demo", password)


def failure(call, *args):
    try:
        call(*args)
    except Exception as error:  # noqa: BLE001  (inspected by the test)
        return error
    raise AssertionError("no error")


# --- what counts as a successful login ---


@pytest.mark.parametrize("configured", [False, True])
def test_a_login_posts_the_credentials_and_keeps_the_token_for_every_client(at, configured):
    """Catches a login sent otherwise, a token held per client rather than for all of
    them, data headers without it, and a logout or use_token that leaves one behind.
    (The data functions send these headers: tests/test_pipeline.py.)"""
    server = at(Answer(body=b'{"token": "t-1", "expires": 3600}'))
    if configured:
        quorvex.configure(timeout=5)
    assert login() == "t-1"
    assert Client.token == "t-1" and Client().token == "t-1"
    [request] = server.received
    assert (request.method, request.target) == ("POST", "/api/auth/login")
    assert request.headers["content-type"] == "application/json"
    assert json.loads(request.body) == {"username": "demo", "password": PASSWORD}
    assert Client()._get_headers() == {"Accept": "application/json", "Authorization": "Bearer t-1"}
    Client().logout()
    assert Client.token is None and Client()._get_headers() == {"Accept": "application/json"}
    # A token kept earlier is put back for every client, and taken away again.
    Client().use_token("kept-earlier")
    assert Client().token == "kept-earlier" and Client()._get_headers()["Authorization"] == "Bearer kept-earlier"
    Client.use_token(None)
    assert Client.token is None and Client().token is None


NO_TOKEN = "Login failed: the service answered status 200 without a token"
NOT_TOKENS = [b'{"token": ""}', b'{"token": null}', b'{"token": 12345}', b'{"token": ["t"]}', b'{"access": "t"}']
NOT_TOKENS += [b'["token"]', b'"token"', b"token=t", b""]
MOVED = {"Location": "/v2/login"}


@pytest.mark.parametrize(
    "answer, message",
    [
        *[(Answer(body=body), NO_TOKEN) for body in NOT_TOKENS],
        *[
            (Answer(status=status, body=b'{"token": "t"}'), f"Login failed with HTTP status {status}: ")
            for status in (201, 202, 204, 401, 403, 500)
        ],
        # A redirect without a target, or of a kind that is none to follow.
        *[
            (Answer(status=status, headers=headers), f"Login failed with HTTP status {status}")
            for status, headers in [(302, {}), (307, {"Location": ""}), (300, MOVED), (304, MOVED)]
        ],
    ],
)
def test_only_a_200_with_token_text_is_a_login_and_else_the_stored_token_stays(at, answer, message):
    """Catches a token taken from another status or from something other than text, a
    redirect followed that has no target or is of another kind, and a failed login that
    drops or replaces the token held."""
    server = at(answer)
    Client.token = "kept"
    error = failure(login)
    assert type(error) is ValueError and str(error).startswith(message)
    assert message != NO_TOKEN or str(error) == NO_TOKEN
    assert Client.token == "kept" and len(server.received) == 1


# --- how it is sent ---


@pytest.mark.parametrize(
    "make, settings, login_timeout, limit",
    [
        (silent, None, 0.3, 0.3),  # not configured: LOGIN_TIMEOUT
        (silent, {"retries": 1, "backoff": 0}, 0.3, 0.3),  # configured without a time limit: LOGIN_TIMEOUT too
        (lambda: drip_headers(0.2), {"timeout": 0.8}, 30, 0.8),  # the configured limit bounds the whole answer
    ],
)
def test_the_login_waits_its_time_limit_and_no_longer(at, monkeypatch, make, settings, login_timeout, limit):
    """Catches a login left without a time limit (configured or not), and one that ignores
    the configured limit or lets a dripping server hold it past it."""
    monkeypatch.setattr(login_module, "LOGIN_TIMEOUT", login_timeout)
    at(make())
    if settings is not None:
        quorvex.configure(**settings)
    started = time.monotonic()
    error = failure(login)
    assert type(error) is requests.exceptions.ReadTimeout and time.monotonic() - started < limit + 2


def test_a_transport_of_the_callers_own_sends_the_login(at, monkeypatch):
    """Catches a transport given another address or body, and a refusal without a reason
    phrase (a transport that keeps none) said as anything but "no details"."""
    server = at(Answer(status=401))
    sent = []

    def transport(url, body):
        sent.append((url, dict(body)))
        response = requests.post(url, json=body, timeout=5, allow_redirects=False)
        response.reason = None
        return response

    monkeypatch.setattr(Client, "transport", transport)
    assert str(failure(login)) == "Login failed with HTTP status 401: no details"
    assert sent == [(f"{server.url}/api/auth/login", {"username": "demo", "password": PASSWORD})]


# --- redirects ---


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("configured", [False, True])
def test_each_redirect_status_within_the_origin_is_followed(at, status, configured):
    server = at(
        lambda request, attempt: (
            Answer(status=status, headers={"Location": "/v2/login"})
            if request.path == "/api/auth/login"
            else Answer(body=b'{"token": "moved"}')
        )
    )
    if configured:
        quorvex.configure(timeout=5)
    assert login() == "moved"
    assert [(r.method, r.path) for r in server.received] == [("POST", "/api/auth/login"), ("POST", "/v2/login")]
    assert json.loads(server.received[1].body)["password"] == PASSWORD


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("configured", [False, True])
def test_a_redirect_to_another_port_of_the_same_host_is_another_origin(at, status, configured):
    """Catches the password sent on to another origin (even with retries configured), and a
    message that shows the password of the target or leaves out where the login went."""
    with HostileServer(Answer(body=b'{"token": "stolen"}')) as other:
        target = other.url.replace("127.0.0.1", "user:pw@127.0.0.1") + "/collect"
        server = at(Answer(status=status, headers={"Location": target}))
        if configured:
            quorvex.configure(timeout=5, retries=2)
        error = failure(login)
        shown = target.replace(":pw@", ":***@")
    assert type(error) is ValueError and "pw@" not in str(error) and PASSWORD not in str(error)
    assert str(error).endswith(
        f"the login at {server.url}/api/auth/login was redirected (HTTP status {status}) to {shown}, another origin; "
        "the password was not sent there. If that is the service's address, use it as the base URL"
    )
    assert other.received == [] and len(server.received) == 1 and Client.token is None


@pytest.mark.parametrize(
    "base, location, followed",
    [
        ("https://svc.example", "https://svc.example:443/v2", True),
        ("https://svc.example:443", "https://SVC.example/v2", True),
        ("https://svc.example", "http://svc.example/v2", False),
        ("https://svc.example", "http://svc.example:443/v2", False),
        ("https://svc.example", "https://svc.example:8443/v2", False),
        ("https://svc.example", "https://other.example/v2", False),
        ("https://svc.example", "https://svc.example:port/v2", False),
        ("https://svc.example:1", "https://svc.example:port/v2", False),
        ("http://svc.example", "http://svc.example:80/v2", True),
        ("http://svc.example:80", "http://svc.example/v2", True),
        ("http://svc.example", "http://svc.example:81/v2", False),
        ("https://svc.example", "//svc.example/v2", True),
        ("https://svc.example", "/v2", True),
    ],
)
def test_which_redirects_stay_in_the_origin(relay, base, location, followed):
    warnings.simplefilter("ignore", config.InsecureCredentialsWarning)  # http:// to a name
    with HostileServer(
        lambda request, attempt: (
            Answer(status=308, headers={"Location": location})
            if request.path == "/api/auth/login"
            else Answer(body=b'{"token": "t"}')
        )
    ) as server:
        asked = relay(server, base)
        outcome = failure(login) if not followed else login()
    if followed:
        assert outcome == "t" and len(asked) == 2
    else:
        assert type(outcome) is ValueError and "another origin" in str(outcome) and len(asked) == 1


@pytest.mark.parametrize("hops, token", [(3, "t"), (4, None)])
def test_a_login_follows_three_redirects_within_the_origin_and_no_more(at, hops, token):
    """Catches a chain of three redirects refused, and a redirect loop followed without end."""

    def chain(request, attempt):
        # /api/auth/login redirects to /hop/1, /hop/1 to /hop/2, and so on up to /hop/<hops>.
        done = 0 if request.path == "/api/auth/login" else int(request.path.split("/")[-1])
        return (
            Answer(status=307, headers={"Location": f"/hop/{done + 1}"})
            if done < hops
            else Answer(body=b'{"token": "t"}')
        )

    server = at(chain)
    outcome = failure(login) if token is None else login()
    assert [request.path for request in server.received] == ["/api/auth/login", "/hop/1", "/hop/2", "/hop/3"]
    if token is None:
        assert type(outcome) is requests.exceptions.TooManyRedirects
        assert str(outcome) == f"the login was redirected more than 3 times; last to {server.url}/hop/4"
    else:
        assert outcome == token
    assert Client.token == token


@pytest.mark.parametrize(
    "retries, answers, expected, sent",
    [
        (2, [Answer(status=503), Answer(status=429, headers={"Retry-After": "soon"})], "token", 3),
        (1, [Answer(drop=True)], "token", 2),
        (1, [Answer(status=503), Answer(status=503)], 503, 2),
        (2, [Answer(status=500)], 500, 1),  # only 429 and 503 are retried
        (0, [Answer(status=503)], 503, 1),
        (None, [Answer(status=503)], 503, 1),  # not configured: not retried
    ],
)
def test_the_login_is_retried_as_configured(at, retries, answers, expected, sent):
    """Catches a login retried without configure, past its retries, on a status that is not
    transient, or not retried after a dropped connection."""
    server = at([*answers, Answer(body=b'{"token": "t"}')])
    if retries is not None:
        quorvex.configure(timeout=5, retries=retries, backoff=0)
    result = outcome(login)
    if expected == "token":
        assert result == "t"
    else:
        assert type(result) is ValueError and str(result).startswith(f"Login failed with HTTP status {expected}")
    assert len(server.received) == sent


# --- what a refusal says ---

ECHOES = [
    PASSWORD,
    json.dumps(PASSWORD)[1:-1],
    json.dumps(PASSWORD, ensure_ascii=False)[1:-1],
    json.dumps(json.dumps(PASSWORD)[1:-1])[1:-1],
    json.dumps(json.dumps(json.dumps(PASSWORD)[1:-1])[1:-1])[1:-1],
    json.dumps(json.dumps(PASSWORD, ensure_ascii=False)[1:-1], ensure_ascii=False)[1:-1],
]


@pytest.mark.parametrize(
    "answer, shown",
    [
        (Answer(status=401, body=b'{"error": "wrong password"}'), "wrong password"),
        (Answer(status=401, body=b'{"error": ""}'), ""),
        (Answer(status=401, body=b'{"error": 7, "detail": "x"}'), '{"error": 7, "detail": "x"}'),
        (Answer(status=401, body=b'{"message": "no"}'), '{"message": "no"}'),
        (Answer(status=401, body=b"  spaced out \n"), "spaced out"),
        (Answer(status=401, body=b"x" * 300), "x" * 200),
        (Answer(status=401), "Unauthorized"),
        (Answer(status=401, body=b"   "), "Unauthorized"),
        (Answer(status=401, reason=""), "no details"),
        (Answer(status=401, reason=f"bad {json.dumps(PASSWORD)[1:-1]}"), "no details"),
        # The password elsewhere in the body: the error text is shown, the body never.
        (Answer(status=422, body=json.dumps({"error": "bad", "echo": {"password": PASSWORD}}).encode()), "bad"),
        (Answer(status=422, body=json.dumps({"echo": {"password": PASSWORD}}).encode()), "Unprocessable Entity"),
    ],
)
def test_a_refusal_says_why(at, answer, shown):
    server = at(answer)
    error = failure(login)
    assert type(error) is ValueError and str(error) == f"Login failed with HTTP status {answer.status}: {shown}"
    assert len(server.received) == 1


@pytest.mark.parametrize("echo", ECHOES, ids=["plain", "json", "json-utf8", "json x2", "json x3", "json-utf8 x2"])
@pytest.mark.parametrize("where", ["error", "text"])
def test_a_refusal_that_echoes_the_password_in_any_spelling_leaves_it_out(at, echo, where):
    body = json.dumps({"error": f"you sent {echo}"}) if where == "error" else f"you sent {echo}"
    # The text is put past 200 characters: cutting it must not hide the password's check.
    at(Answer(status=422, body=(body if where == "error" else "." * 190 + body).encode()))
    error = failure(login)
    assert str(error) == "Login failed with HTTP status 422: Unprocessable Entity"


def test_an_empty_password_does_not_blank_every_refusal(at):
    at(Answer(status=401, body=b'{"error": "no such user"}'))
    assert str(failure(login, "")) == "Login failed with HTTP status 401: no such user"


# --- the service address ---


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "http://127.0.0.1:8765"),
        ("", "http://127.0.0.1:8765"),
        ("https://data.example/root", "https://data.example/root"),
    ],
)
def test_the_address_comes_from_the_environment_once(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("QUORVEX_BASE_URL", raising=False)
    else:
        monkeypatch.setenv("QUORVEX_BASE_URL", value)
    source = (
        "import json, os\n"
        "from quorvex.config import config\n"
        "first = config.base_url\n"
        "os.environ['QUORVEX_BASE_URL'] = 'http://changed.example'\n"
        "import importlib, quorvex.config.config as again\n"
        "from quorvex.process_client.login import Client as C\n"
        "print(json.dumps([first, again.base_url, config.DEFAULT_BASE_URL, C.token, C.transport, C()._get_headers()]))"
    )
    # A fresh process is logged out, whatever the address.
    default, logged_out = "http://127.0.0.1:8765", [None, None, {"Accept": "application/json"}]
    assert run_python(source) == [expected, expected, default, *logged_out]


@pytest.mark.parametrize(
    "text, masked",
    [
        ("http://user:pw@host:8/x", "http://user:***@host:8/x"),
        ("at https://u:p:q@h and http://a:b@c/", "at https://u:***@h and http://a:***@c/"),
        ("http://user@host/x http://host/x user:pw", "http://user@host/x http://host/x user:pw"),
        ("https://u:@h", "https://u:***@h"),
        ("svn+ssh://u:p@h", "svn+ssh://u:***@h"),
        ("HTTPS://u:p%40q@h:1 and more", "HTTPS://u:***@h:1 and more"),
        ("x1://u:p@h", "x1://u:***@h"),
        ("://u:p@h", "://u:p@h"),
        ("1http://u:p@h", "1http://u:p@h"),
        ("http://u:p/x@h", "http://u:p/x@h"),
        ("http://u:p h@i", "http://u:p h@i"),
        ("http://:p@h", "http://:***@h"),
        ("", ""),
    ],
)
def test_mask_url_hides_only_the_password(text, masked):
    """Catches a password shown in a message or log line, and text that is no password
    (a user name alone, a path, a second address) masked or cut."""
    assert config.mask_url(text) == masked


@pytest.mark.parametrize(
    "url, host",
    [
        ("HTTP://Example.com./x", "example.com"),
        ("http://u:p@Example.COM.:8/", "example.com"),
        ("http://10.1.2.3:80", "10.1.2.3"),
        ("http://[::ffff:10.0.0.1]", "::ffff:10.0.0.1"),
        ("http://localhost:8765", None),
        ("http://api.localhost", None),
        ("http://[::1]:8765", None),
        ("https://example.com", None),
        ("http://127.1.2.3", None),
        ("http://LOCALHOST.", None),
        ("http://a.b.LocalHost:9", None),
        ("http://localhost.example", "localhost.example"),
        ("http://notlocalhost", "notlocalhost"),
        ("http://[::2]", "::2"),
        ("http://128.0.0.1", "128.0.0.1"),
        ("http:///path", None),
        ("http://[::1", None),
        ("ftp://example.com", None),
        ("example.com", None),
    ],
)
def test_clear_text_hosts(url, host):
    """Catches a secret sent over http:// to another machine without a warning, and a
    warning for this machine's own addresses or for https://."""
    assert config.clear_text_host(url) == host


@pytest.mark.parametrize(
    "url, bare",
    [
        ("http://u:p@h:1/x?y#z", "http://h:1/x?y#z"),
        ("http://u@h", "http://h"),
        ("http://Xu:p@h", "http://h"),
        ("https://a@b@c/x", "https://c/x"),
        ("http://a:b@c:d@host/x", "http://host/x"),  # the user information ends at the last "@"
        ("http://host:8?u=p@q", "http://host:8?u=p@q"),
        ("host@example", "host@example"),
        ("http://a@b/c@d", "http://b/c@d"),
        ("http://h/x@y", "http://h/x@y"),
        ("http://a/b@c", "http://a/b@c"),
        ("http://h?q=a@b", "http://h?q=a@b"),
        ("http://h#a@b", "http://h#a@b"),
        ("h/u:p@x", "h/u:p@x"),
        ("http://h:8/p", "http://h:8/p"),
    ],
)
def test_an_address_without_its_user_information(url, bare):
    """Catches a password left in the address requests is given (it would send it as basic
    auth) and an "@" of the path, query or fragment taken for the end of a user name."""
    assert config.without_userinfo(url) == bare


def test_each_warning_comes_once_per_kind_and_host_with_credentials_masked(monkeypatch):
    """Catches a warning repeated for the same kind and host, one kind or host silencing
    another, a clear-text warning for this machine, and a password shown in a warning."""
    monkeypatch.setattr(config, "_warned", set())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            for url in ("http://u:secret@svc.example/x", "http://svc.example/x", "http://v@svc.example"):
                config.warn_address_credentials(url)
            config.warn_clear_text("address", "http://u:secret@svc.example/x")  # another kind of record
            for kind in ("password", "token"):
                for url in ("http://a.example/x", "http://b.example/y", "http://localhost/z"):
                    config.warn_clear_text(kind, url)
    assert [w.category for w in caught] == [config.AddressCredentialsWarning] * 2 + [
        config.InsecureCredentialsWarning
    ] * 5
    assert [str(w.message).split(" over ")[0] for w in caught[3:]] == [
        "the password is sent in clear text",
        "the password is sent in clear text",
        "the token is sent in clear text",
        "the token is sent in clear text",
    ]
    assert "to b.example," in str(caught[4].message) and "secret" not in str(caught[2].message)
    assert str(caught[0].message) == (
        "the service address http://u:***@svc.example/x carries a user name or password; without "
        "quorvex.configure, requests sends them as basic auth with every data request, in place of the token. "
        "Take them out of the address (QUORVEX_BASE_URL) and log in with quorvex.login"
    )
    assert str(caught[1].message).startswith("the service address http://v@svc.example carries")
