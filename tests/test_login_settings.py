"""Settings handed over at the package root: ``quorvex.login`` (arguments or the
environment) and ``quorvex.set_base_url``, which every module follows, imported before or
after; an address without http:// or https:// is refused in one line."""

import pytest

import quorvex
from helpers import run_python
from quorvex.config import config
from quorvex.process_client.login import Client


@pytest.fixture
def service_address(sample_service, monkeypatch):
    """The sample service as the address of the config and of every data module; put back
    afterwards."""
    import importlib

    from quorvex.datasets import DATASETS

    for dataset in DATASETS.values():
        monkeypatch.setattr(importlib.import_module(dataset.module), "base_url", config.base_url)
    monkeypatch.setattr(config, "base_url", config.base_url)
    quorvex.set_base_url(sample_service)
    return sample_service


@pytest.mark.timeout(60)
def test_login_from_arguments_or_the_environment(service_address, monkeypatch):
    monkeypatch.delenv("QUORVEX_USERNAME", raising=False)
    monkeypatch.delenv("QUORVEX_PASSWORD", raising=False)
    with pytest.raises(ValueError, match=r"^no login: give username \(or QUORVEX_USERNAME\) and password"):
        quorvex.login()
    token = quorvex.login("demo", "demo")
    assert token and Client.token == token
    quorvex.logout()
    assert Client.token is None
    monkeypatch.setenv("QUORVEX_USERNAME", "demo")
    monkeypatch.setenv("QUORVEX_PASSWORD", "demo")
    assert quorvex.login() == Client.token
    table = quorvex.get_pricebars("FPT", "2024-01-01", "2024-01-31", "W")
    assert table["ticker"].tolist() == ["FPT"] * len(table) and len(table) == 5
    with pytest.raises(ValueError, match="HTTP status 401"):
        quorvex.login("demo", "wrong")


@pytest.mark.timeout(30)
@pytest.mark.parametrize("address", ["127.0.0.1:8765", "ftp://host", "localhost", ""])
def test_an_address_without_http_is_refused_in_one_line(address, service_address, monkeypatch):
    with pytest.raises(ValueError, match=r"^the service address .* does not start with http:// or https://") as error:
        quorvex.set_base_url(address)
    assert "\n" not in str(error.value) and "PASSWORD" not in str(error.value)
    assert config.base_url == service_address  # nothing changed
    monkeypatch.setattr(config, "base_url", address)
    with pytest.raises(ValueError, match="does not start with http://"):
        quorvex.login("demo", "demo")  # refused before anything is sent
    with pytest.raises(TypeError):
        quorvex.set_base_url(None)


def test_set_base_url_reaches_modules_imported_before_and_after():
    result = run_python(
        "import json, quorvex\n"
        "from quorvex.process_stock import foreign\n"
        "quorvex.set_base_url('https://user:pw@example.test:9')\n"
        "from quorvex.process_stock import matchBook\n"
        "from quorvex.config import config\n"
        "from quorvex.cli.errors import describe\n"
        "import requests\n"
        "print(json.dumps([foreign.base_url, matchBook.base_url, config.base_url,\n"
        "                  describe(requests.ConnectionError('x'))]))\n"
    )
    address = "https://user:pw@example.test:9"
    assert result[:3] == [address] * 3
    assert result[3] == "cannot connect to the service at https://user:***@example.test:9: x"
