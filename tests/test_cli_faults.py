"""The ``quorvex`` command against services that misbehave, and the command line's own
rules: defaults, the output format, the rendering of edge cases, exit statuses, what it
never prints (the password, the token), Ctrl-C."""

import base64
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import pytest
import requests

from helpers import PACKAGE_ROOT as PACKAGE_PATH
from hostile_servers import Answer, HostileServer, json_rows
from quorvex import cli
from quorvex.cli import parsing, session
from test_cli import LOGIN, RANGE, one_line_error, read_csv, run
from test_cli import here as _here  # noqa: F401 (the fixture `here`)

PASSWORD = "pw-Sécret-4711"
TOKEN = "tok-8c1f0e55b7a94d0f"
SECRET_LOGIN = {"QUORVEX_USERNAME": "analyst", "QUORVEX_PASSWORD": PASSWORD}
ROWS = [
    {"DateTime": "2024-01-02", "Open": 10.0, "High": 11.0, "Low": 9.5, "Close": 10.5, "Volume": 1000},
    {"DateTime": "2024-01-03", "Open": 10.5, "High": 12.0, "Low": 10.0, "Close": 11.5, "Volume": 2000},
]


def service(data, token=TOKEN):
    """A responder: the login answers 200 with ``token``; every other request gets
    ``data`` (an Answer, or a function of the request and its attempt)."""

    def respond(request, attempt):
        if request.path.endswith("/api/auth/login"):
            return Answer(body=json.dumps({"token": token}).encode())
        return data(request, attempt) if callable(data) else data

    return respond


def output(done):
    return done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")


# --- Defaults and the output format ---------------------------------------------------------


def parse(*args):
    return cli.build_parser().parse_args(list(args))


@pytest.mark.parametrize("command", ["pricebars", "foreign", "dealerDesk", "matchBook", "dividend", "chart"])
def test_defaults_of_the_commands(command):
    """Catches a default that differs from help's: no time limit (a hang), retries,
    a period or a unit other than the data function's own; the chart's size and file:
    test_cli_edges."""
    options = parse(command, "FPT", "--from", "2024-01-01")
    assert (options.timeout, options.retries, options.deadline) == (30.0, 0, None)
    assert (options.end, options.debug, options.output) == (None, False, None)
    assert getattr(options, "period", None) == (None if command == "dividend" else "D")
    assert getattr(options, "unit", None) == (1.0 if command in ("foreign", "dealerDesk") else None)
    if command == "chart":
        assert (options.panels, options.width, options.height) == ([], None, None)
    else:
        assert (options.workers, options.progress, options.format) == (8, None, None)


def test_the_default_deadline_is_the_librarys_bound_and_help_states_it(capsys):
    """Catches a default deadline that leaves out a retry or its pause, and help that
    states another one."""
    assert parsing.default_deadline(30.0, 0) == 30
    # 4 attempts of 2 s, pauses of 0, 0.5 * 2 and 0.5 * 4 s.
    assert parsing.default_deadline(2.0, 3) == 4 * 2 + 0 + 1 + 2
    with pytest.raises(SystemExit):
        cli.main(["pricebars", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "--deadline" in text and "never hangs" in text and "130" in text
    assert "30 s" in text


# --- render() ----------------------------------------------------------------------------------


def bars(index, **columns):
    return pd.DataFrame(columns, index=pd.DatetimeIndex(index, name="DateTime"))


def test_render_an_empty_table():
    empty = bars([], Close=pd.Series([], dtype=float), Volume=pd.Series([], dtype="int64"))
    assert cli.render(empty, "csv") == b"DateTime,Close,Volume\n"
    assert cli.render(empty, "json") == b"[]\n"
    assert cli.render(empty, "table").endswith(b"\n")
    assert cli.render(pd.DataFrame({"a": []}), "csv") == b"a\n"
    with pytest.raises(ValueError, match="unknown format"):
        cli.render(empty, "xml")


def test_render_json_missing_and_infinite_values_are_null():
    table = bars(
        ["2024-01-02", "2024-01-03", "2024-01-04"],
        Close=[1.5, math.nan, math.inf],
        Low=[-math.inf, 0.1 + 0.2, 2.0],
        When=pd.to_datetime(["2024-01-02", None, "2024-01-04"]),
        Note=["x", None, np.int64(7)],
    )
    rows = json.loads(cli.render(table, "json"))
    assert rows == [
        {"DateTime": "2024-01-02", "Close": 1.5, "Low": None, "When": "2024-01-02", "Note": "x"},
        {"DateTime": "2024-01-03", "Close": None, "Low": 0.30000000000000004, "When": None, "Note": None},
        {"DateTime": "2024-01-04", "Close": None, "Low": 2.0, "When": "2024-01-04", "Note": 7},
    ]
    text = cli.render(table, "json").decode()
    assert "NaN" not in text and "Infinity" not in text and text.count("\n") == 5
    odd = pd.DataFrame({"note": np.array(["x", pd.NaT, pd.NA, None, math.nan], dtype=object)})
    assert [row["note"] for row in json.loads(cli.render(odd, "json"))] == ["x", None, None, None, None]


def test_render_json_dates_and_times():
    intraday = bars(["2024-01-02 09:15", "2024-01-02 00:00"], Close=[1, 2])
    assert [row["DateTime"] for row in json.loads(cli.render(intraday, "json"))] == [
        "2024-01-02T09:15:00",
        "2024-01-02T00:00:00",
    ]
    stamps = pd.DataFrame({"at": [pd.Timestamp("2024-01-02 10:00"), "text"]})
    assert json.loads(cli.render(stamps, "json")) == [{"at": "2024-01-02T10:00:00"}, {"at": "text"}]


# --- Errors as one line -------------------------------------------------------------------------


def test_describe_wording():
    timeout = requests.exceptions.ReadTimeout("HTTPConnectionPool(...): Read timed out. (read timeout=2)")
    assert "within the time limit of 2 s (--timeout" in cli.describe(timeout, 2, 9)
    # requests may file a read that timed out under ConnectionError: still a time-out.
    dropped = requests.exceptions.ConnectionError("HTTPConnectionPool(...): Read timed out.")
    assert "within the time limit of 2 s" in cli.describe(dropped, 2, 9)
    from quorvex.remote import DeadlineExceeded

    assert "within the time limit of 9 s of the call" in cli.describe(DeadlineExceeded("out of time"), 2, 9)
    assert cli.describe(requests.exceptions.JSONDecodeError("Expecting value", "<html>", 0)).startswith(
        "the answer of "
    )
    assert cli.describe(KeyError("no column 'Close'")) == "KeyError: no column 'Close'"
    assert cli.describe(ValueError()) == "ValueError"

    answer = requests.Response()
    answer.status_code, answer._content = 200, b"[]"
    bad_figure = ValueError("column 'Close', row 2024-01-03: 'eleven' is not a number")
    bad_figure.response = answer
    assert "is not the expected table: column 'Close', row 2024-01-03" in cli.describe(bad_figure)
    missing = KeyError("the answer has no column 'Close'")
    missing.response = answer
    assert cli.describe(missing).endswith("is not the expected table: the answer has no column 'Close'")
    refused = ValueError("status 502")
    refused.response = requests.Response()
    refused.response.status_code, refused.response._content = 502, b'{"message": "upstream   down"}'
    assert cli.describe(refused) == "the service refused the request with HTTP status 502: upstream down"


def test_secrets_are_hidden_in_every_line():
    secrets = session.Secrets()
    for secret in ("pw", "token-0123456789", "token-0123", "abcd"):
        secrets.add(secret)
    secrets.add(None)
    line = 'login {"password": "pw"} Bearer token-0123456789 token-0123 wpwx xabcdx http://u:pass@host:1/x'
    assert secrets.clean(line) == 'login {"password": "***"} Bearer *** *** wpwx x***x http://u:***@host:1/x'


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "answer, fragments",
    [
        (Answer(body=b"<html><body>Welcome</body></html>", headers={"Content-Type": "text/html"}), ["is not JSON"]),
        (Answer(body=b'{"error": "maintenance"}'), ["the answer of", "maintenance"]),
        (Answer(body=b'"just a string"'), ["the answer of", "just a string"]),
        (Answer(body=b'[{"DateTime": "2024-01-02", "Close": "caf\xe9"}]'), ["the answer of"]),
        (Answer(status=500, body=b"x" * 1_000_000), ["HTTP status 500", "xxx..."]),
        # Over the default cap of 16 MiB.
        (Answer(body=b"[" + b" " * (16 * 1024 * 1024 + 1024) + b"]"), ["too large"]),
    ],
    ids=["html", "error-object", "string", "invalid-utf8", "huge-refusal", "over-the-size-cap"],
)
def test_a_malformed_answer_is_one_line(answer, fragments, here):
    with HostileServer(service(answer)) as server:
        done = here(server.url, "pricebars", "FPT", *RANGE, "--timeout", "10")
    err = one_line_error(done, *fragments)
    assert done.stdout == b"" and len(err) < 600, err


@pytest.mark.timeout(60)
def test_a_table_the_pipeline_refuses_is_one_line(here):
    rows = [dict(row, DateTime="2024-01-0%d" % day) for day, row in zip((2, 3), ROWS)]
    rows[1]["Close"] = "eleven"
    missing = [{key: value for key, value in row.items() if key != "Close"} for row in ROWS]
    for body, period in [(rows, "D"), (rows, "W"), (missing, "D"), (missing, "W")]:
        with HostileServer(service(Answer(body=json_rows(body)))) as server:
            done = here(server.url, "pricebars", "FPT", *RANGE, "--period", period, "--timeout", "10")
        err = one_line_error(done, "FPT: the answer of", "is not the expected table", "'Close'")
        assert done.stdout == b"" and "--debug" not in err


@pytest.mark.timeout(60)
def test_figures_sent_as_text_never_give_a_wrong_table(here):
    text_rows = [{key: str(value) if key == "Volume" else value for key, value in row.items()} for row in ROWS]
    with HostileServer(service(Answer(body=json_rows(text_rows)))) as server:
        done = here(server.url, "pricebars", "FPT", *RANGE, "--period", "W", "--format", "json", "--timeout", "10")
    if done.returncode == 0:
        assert [row["Volume"] for row in json.loads(done.stdout)] == [3000]
    else:
        one_line_error(done, "Volume")
        assert done.stdout == b""


# --- Time limits ------------------------------------------------------------------------------


@pytest.mark.timeout(60)
@pytest.mark.parametrize("drip", ["body", "headers"])
def test_a_dripping_server_ends_within_the_time_limit(drip, here):
    answer = Answer(body=b"[" + b" " * 100_000, drip=0.3) if drip == "body" else Answer(drip_headers=0.3)
    with HostileServer(service(answer)) as server:
        started = time.monotonic()
        done = here(server.url, "pricebars", "FPT", "VNM", *RANGE, "--timeout", "1")
        took = time.monotonic() - started
    one_line_error(done, "no answer from", "within the time limit of 1 s")
    assert "cannot connect" not in done.stderr.decode()
    # The limit and a margin for a loaded machine; a drip without the bound never ends.
    assert took < 1 + 12, took


@pytest.mark.timeout(60)
def test_retry_pauses_end_at_the_deadline(here):
    with HostileServer(service(Answer(status=503, headers={"Retry-After": "999999"}))) as server:
        started = time.monotonic()
        done = here(server.url, "pricebars", "FPT", *RANGE, "--timeout", "2", "--retries", "2", "--deadline", "3")
        took = time.monotonic() - started
    assert took < 3 + 12, took  # without the deadline: a minute's pause per retry
    err = done.stderr.decode()
    assert done.returncode == 1 and err.count("\n") == 1, err
    # Either the deadline ended the pause, or the retries were given up on as
    # unable to fit: never a hang, never "cannot connect".
    assert "cannot connect" not in err and ("within the time limit of 3 s" in err or "503" in err), err


# --- Secrets --------------------------------------------------------------------------------------


def echo_login(request, attempt):
    """A login refused with an answer that quotes the request, password included."""
    if request.path == "/api/auth/login":
        return Answer(status=422, body=b'{"detail": {"submitted": %s}}' % request.body)
    return Answer(body=json_rows(ROWS))


def echo_data(request, attempt):
    """Data requests refused with an answer that quotes their Authorization header."""
    body = json.dumps({"error": f"bad request: {request.headers.get('authorization')}"}).encode()
    return Answer(status=400, body=body)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("debug", [[], ["--debug"]], ids=["plain", "debug"])
@pytest.mark.parametrize(
    "responder, fragments, in_address",
    [
        (echo_login, ["refused the login with HTTP status 422", "QUORVEX_PASSWORD"], True),
        (service(echo_data), ["HTTP status 400", "bad request: Bearer ***"], False),
        (service(echo_data), ["HTTP status 400", "bad request: "], True),
        (service(Answer(silent=True)), ["within the time limit of 1 s", "analyst:***@127.0.0.1"], True),
        (None, ["cannot connect", "analyst:***@127.0.0.1"], True),
        (service(Answer(body=b"<html/>")), ["is not JSON", "analyst:***@127.0.0.1"], True),
    ],
    ids=["login-echo", "data-echo", "data-echo-address-login", "time-out", "refused", "not-json"],
)
def test_no_output_shows_the_password_or_the_token(responder, fragments, in_address, debug, closed_port):
    """``in_address``: the service address carries credentials too (which requests
    sends as basic auth, and a refusal may quote)."""
    # A limit of 1 s for the case that tests it; answers that come get time enough to
    # come on a loaded machine.
    limit = "1" if "within the time limit of 1 s" in fragments else "10"
    with HostileServer(responder or service(Answer())) as server:
        address = server.url if responder else closed_port
        if in_address:
            address = address.replace("http://", f"http://analyst:{PASSWORD}@")
        done = run(address, "pricebars", "FPT", "VNM", *RANGE, "--timeout", limit, *debug, env=SECRET_LOGIN)
    text = output(done)
    assert done.returncode == 1, text
    basic = base64.b64encode(f"analyst:{PASSWORD}".encode("latin-1")).decode()
    for secret in (PASSWORD, TOKEN, basic):
        assert secret not in text, text
    last = text.splitlines()[-1]
    assert last.startswith("quorvex: error: "), text
    for fragment in fragments:
        assert fragment in last, text
    if debug:
        assert "Traceback" in text
    else:
        assert text.count("\n") == 1, text


def login_answer(answer):
    def respond(request, attempt):
        return answer if request.path == "/api/auth/login" else Answer(body=json_rows(ROWS))

    return respond


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "answer, fragments",
    [
        (Answer(body=b'{"no": "token"}'), ["200", "token"]),
        (Answer(status=307, headers={"Location": "http://127.0.0.2:9/api/auth/login"}), ["127.0.0.2"]),
    ],
    ids=["no-token", "redirect-elsewhere"],
)
def test_login_refusals_are_one_line(answer, fragments, here):
    with HostileServer(login_answer(answer)) as server:
        done = here(server.url, "pricebars", "FPT", *RANGE, "--timeout", "5", env=SECRET_LOGIN)
        assert [r.path for r in server.received] == ["/api/auth/login"]
    one_line_error(done, *fragments)
    assert done.stdout == b""


@pytest.mark.timeout(60)
def test_clear_text_credentials_warn_in_one_line_once():
    # The service "on another machine" is reached through a proxy on this one.
    with HostileServer(service(Answer(body=json_rows(ROWS)))) as proxy:
        proxied = {"HTTP_PROXY": proxy.url, "http_proxy": proxy.url, "NO_PROXY": "", "no_proxy": ""}
        done = run("http://quorvex.invalid", "pricebars", "FPT", "VNM", *RANGE, env={**SECRET_LOGIN, **proxied})
        assert all(r.target.startswith("http://quorvex.invalid/") for r in proxy.received)
    err = done.stderr.decode()
    assert done.returncode == 0, err
    warnings = err.splitlines()
    # Once for the password, once for the token, however many requests carried it.
    assert len(set(warnings)) == len(warnings) == err.count("\n") == 2, err
    for line in warnings:
        assert line.startswith("quorvex: warning: ") and "quorvex.invalid" in line, err
    assert PASSWORD not in err and TOKEN not in err


# --- Exit statuses and partial failures -------------------------------------------------------


def some_fail(request, attempt):
    if "NOPE" in request.target or "BAD" in request.target:
        return Answer(status=404, body=b'{"error": "unknown ticker"}')
    return Answer(body=json_rows(ROWS))


@pytest.mark.timeout(60)
def test_partial_failures_write_the_others_and_exit_1(tmp_path, here):
    """Catches the others' table lost, or an empty one written, when some or all tickers
    fail (stdout and the wording of the failures: test_cli, test_cli_contract)."""
    with HostileServer(service(some_fail)) as server:
        path = tmp_path / "bars.json"
        done = here(server.url, "pricebars", "NOPE", "FPT", "BAD", *RANGE, "--timeout", "10", "-o", str(path))
        one_line_error(done, "2 of 3 tickers failed", "NOPE", "BAD")
        assert done.stdout == b""
        assert [row["ticker"] for row in json.loads(path.read_text())] == ["FPT", "FPT"]

        # All failed: nothing is written, not even an empty table.
        done = here(server.url, "pricebars", "NOPE", "BAD", *RANGE, "--timeout", "10", "-o", str(tmp_path / "x.csv"))
        one_line_error(done, "2 of 2 tickers failed")
        assert done.stdout == b"" and not (tmp_path / "x.csv").exists()


@pytest.mark.timeout(60)
def test_progress_counts_failed_tickers():
    pytest.importorskip("tqdm")
    with HostileServer(service(some_fail)) as server:
        done = run(server.url, "pricebars", "FPT", "NOPE", "VNM", "BAD", *RANGE, "--progress", "--timeout", "10")
    err = done.stderr.decode()
    assert done.returncode == 1 and "4/4" in err, err
    assert err.rstrip("\n").splitlines()[-1].startswith("quorvex: error: 2 of 4 tickers failed"), err
    assert "Traceback" not in err


@pytest.mark.timeout(60)
def test_eight_tickers_are_fetched_at_once_by_default():
    # Each data request is held until eight are waiting together.
    barrier = threading.Barrier(8, timeout=10)

    def together(request, attempt):
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            return Answer(status=503, body=b'{"error": "came alone"}')
        return Answer(body=json_rows(ROWS))

    tickers = [f"T{n}" for n in range(8)]
    with HostileServer(service(together)) as server:
        done = run(server.url, "pricebars", *tickers, *RANGE)
    assert done.returncode == 0, done.stderr
    assert list(dict.fromkeys(read_csv(done.stdout, "pricebars")["ticker"])) == tickers


@pytest.mark.timeout(60)
def test_nothing_is_written_but_the_output_and_the_history_store(tmp_path):
    """With --no-store only the output; by default also the history store, in the
    user's cache folder (~/.cache without XDG_CACHE_HOME)."""
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "XDG_CACHE_HOME": None, "TMPDIR": str(home / "tmp")}
    with HostileServer(service(some_fail)) as server:
        for store in (["--no-store"], []):
            for tickers in (["FPT"], ["FPT", "NOPE"]):
                path = home / "out.csv"
                done = run(server.url, "pricebars", *tickers, *RANGE, "-o", str(path), *store, env=env)
                assert done.returncode == (0 if len(tickers) == 1 else 1), done.stderr
                written = sorted(str(file.relative_to(home)) for file in home.rglob("*") if file.is_file())
                assert written == sorted(["out.csv", *([] if store else [".cache/quorvex/history.sqlite3"])]), written
                path.unlink()


# --- Ctrl-C ---------------------------------------------------------------------------------------


@pytest.mark.timeout(60)
@pytest.mark.parametrize("presses", [1, 3])
@pytest.mark.parametrize("tickers", [["FPT"], ["FPT", "VNM", "HPG", "VCB"]], ids=["one", "four"])
def test_ctrl_c_exits_130_at_once(presses, tickers):
    with HostileServer(service(Answer(silent=True))) as server:
        env = {key: value for key, value in os.environ.items() if not key.startswith("QUORVEX_")}
        env.update(PYTHONPATH=PACKAGE_PATH, QUORVEX_BASE_URL=server.url, **LOGIN)
        # The child gets SIGINT with its default action even when this suite runs with
        # it ignored (a background job of a script, nohup): the child would inherit that.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            child = subprocess.Popen(
                [sys.executable, "-m", "quorvex", "pricebars", *tickers, *RANGE],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=tempfile.gettempdir(),
            )
        finally:
            signal.signal(signal.SIGINT, previous)
        try:
            waited = time.monotonic() + 30
            while sum(r.path != "/api/auth/login" for r in server.received) < len(tickers):
                assert time.monotonic() < waited and child.poll() is None, child.communicate()
                time.sleep(0.05)
            pressed = time.monotonic()
            for _ in range(presses):
                child.send_signal(signal.SIGINT)
                time.sleep(0.05)
            out, err = child.communicate(timeout=10)
            took = time.monotonic() - pressed
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert child.returncode == 130, err
    assert err.decode().strip() == "quorvex: interrupted" and out == b"", err
    assert took < 3, took  # a loaded machine's margin; without the handling: the 30 s limit
