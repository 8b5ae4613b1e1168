"""Root address of the market-data service, and showing and sending it safely."""

from typing import Optional, Tuple

DEFAULT_BASE_URL: str
"""Address of the bundled sample service with its default settings."""

base_url: str
"""The service root, without a trailing slash: ``QUORVEX_BASE_URL`` when it was set (and not
empty) at the first import of quorvex, otherwise ``DEFAULT_BASE_URL``. Endpoint paths are
appended to it as it stands."""

def mask_url(text: str) -> str:
    """``text`` with the password of every ``scheme://user:password@host`` in it replaced by
    ``***``."""

def without_userinfo(url: str) -> str:
    """``url`` without the ``user:password@`` of its authority: the address quorvex sends,
    so that requests never turns it into basic auth."""

class InsecureCredentialsWarning(UserWarning):
    """The password or the token was sent over ``http://`` to a host that is not loopback."""

class AddressCredentialsWarning(InsecureCredentialsWarning):
    """The service address carries a user name or password, which requests sends as basic
    auth in place of the token without ``configure``."""

def clear_text_host(url: str) -> Optional[str]:
    """``url``'s host when a secret sent there would travel in clear text to another
    machine (``http`` and not loopback), otherwise ``None``."""

def warn_clear_text(kind: str, url: str, stacklevel: int = 3) -> None:
    """Warn once per (kind, host) with ``InsecureCredentialsWarning``."""

def warn_address_credentials(url: str, stacklevel: int = 3) -> None:
    """Warn once per address with ``AddressCredentialsWarning`` when ``url`` carries user
    information."""

def origin(url: str) -> Tuple[str, Optional[str], Optional[int]]:
    """(scheme, host, port) with the scheme's default port filled in: two addresses of one
    origin give the same."""
