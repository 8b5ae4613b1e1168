"""Root address of the market-data service.

``base_url`` is read once, when this module is first imported: the environment
variable ``QUORVEX_BASE_URL`` if it is set and not empty, otherwise the default
address of the bundled sample service. The value is used as-is, with the
endpoint path (which begins with "/") appended directly, so it should name the
service root without a trailing slash; nothing here adds or removes one.

``mask_url`` shows an address without its password, ``without_userinfo`` is the address
quorvex sends (its ``user:password@`` left out), ``warn_clear_text`` warns when a secret
would travel in clear text to another machine, and ``warn_address_credentials`` when the
address carries a user name or password that requests would send as basic auth.
"""

import functools
import ipaddress
import os
import re
import threading
import warnings
from typing import Optional, Set, Tuple
from urllib.parse import urlsplit

#: Address of the sample service when it runs with its default settings.
DEFAULT_BASE_URL: str = "http://127.0.0.1:8765"

# An empty variable counts as unset: an empty base address would turn every
# endpoint into a relative URL that requests cannot send.
base_url: str = os.environ.get("QUORVEX_BASE_URL") or DEFAULT_BASE_URL


# --- Showing the address and sending credentials safely ---------------------------------

# scheme://user:password@ : the password is what lies between the first ":" after the
# scheme's "//" and the "@" that ends the user information.
_CREDENTIALS = re.compile(r"(?P<head>\b[A-Za-z][A-Za-z0-9+.-]*://[^\s/:@]*:)[^\s/@]*@")


def mask_url(text: str) -> str:
    """``text`` with the password of every ``scheme://user:password@host`` in it replaced
    by ``***``, so that an address taken from ``QUORVEX_BASE_URL`` can be shown."""
    return _CREDENTIALS.sub(r"\g<head>***@", text)


def without_userinfo(url: str) -> str:
    """``url`` without the ``user:password@`` (or ``user@``) of its authority.

    Given an address with user information, requests sends it as basic auth
    (``Authorization: Basic ...``), which replaces the ``Bearer`` token of the data
    requests and puts the password, base64-encoded, on every request. quorvex's own
    requests go to the address without it. The authority ends at the first "/", "?" or
    "#" and its user information at its last "@", as requests reads them."""
    if "@" not in url:
        return url
    scheme, separator, rest = url.partition("://")
    if not separator:
        return url
    end = len(rest)
    for mark in "/?#":
        found = rest.find(mark)
        if found != -1:
            end = min(end, found)
    authority = rest[:end]
    if "@" not in authority:
        return url
    return f"{scheme}://{authority.rpartition('@')[2]}{rest[end:]}"


class InsecureCredentialsWarning(UserWarning):
    """The password or the token was sent in clear text (``http://``) to a host that is
    not this machine. Given once per kind of secret and host."""


class AddressCredentialsWarning(InsecureCredentialsWarning):
    """The service address carries a user name or password: without ``configure``,
    requests sends them as basic auth with every data request, in place of the token.
    Given once per address."""


_warned: Set[Tuple[str, str]] = set()
_warned_lock = threading.Lock()


@functools.lru_cache(maxsize=256)  # asked at every request; the answer depends on the address only
def clear_text_host(url: str) -> Optional[str]:
    """The host a secret sent to ``url`` would reach in clear text: ``url``'s host when
    its scheme is ``http`` and the host is not loopback ("localhost", a
    "*.localhost" name, 127.0.0.0/8, ::1), otherwise ``None``. Names are not looked up."""
    try:
        parts = urlsplit(url)
        host = parts.hostname
    except ValueError:
        return None
    if parts.scheme.lower() != "http" or not host:
        return None
    host = host.lower().rstrip(".")
    if host == "localhost" or host.endswith(".localhost"):
        return None
    try:
        if ipaddress.ip_address(host).is_loopback:
            return None
    except ValueError:
        pass  # a name, not an address
    return host


def warn_clear_text(kind: str, url: str, stacklevel: int = 3) -> None:
    """Warn with ``InsecureCredentialsWarning`` that ``kind`` ("password" or "token")
    goes in clear text to ``url``'s host, once per (kind, host) in this process."""
    host = clear_text_host(url)
    if host is None:
        return
    with _warned_lock:
        if (kind, host) in _warned:
            return
        _warned.add((kind, host))
    warnings.warn(
        f"the {kind} is sent in clear text over http:// to {host}, which is not this machine; "
        "use an https:// address for the service",
        InsecureCredentialsWarning,
        stacklevel=stacklevel,
    )


def warn_address_credentials(url: str, stacklevel: int = 3) -> None:
    """Warn with ``AddressCredentialsWarning`` when ``url`` carries user information that
    a plain ``requests.get`` would send as basic auth, once per address in this process."""
    if without_userinfo(url) == url:
        return
    with _warned_lock:
        if ("address", url) in _warned:
            return
        _warned.add(("address", url))
    warnings.warn(
        f"the service address {mask_url(url)} carries a user name or password; without quorvex.configure, "
        "requests sends them as basic auth with every data request, in place of the token. Take them out "
        "of the address (QUORVEX_BASE_URL) and log in with quorvex.login",
        AddressCredentialsWarning,
        stacklevel=stacklevel,
    )


def origin(url: str) -> Tuple[str, Optional[str], Optional[int]]:
    """(scheme, host, port) with the scheme's default port filled in: two addresses of
    one origin give the same (a redirect to another never carries a secret)."""
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:
        port = -1  # a port that is not a number matches no origin
    if port is None:
        port = {"http": 80, "https": 443}.get(scheme)
    return scheme, parts.hostname, port
