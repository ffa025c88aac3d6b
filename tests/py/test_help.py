"""help() explains every public name: each class, function and public method of the
module shows a text of its own under its signature, and a default that the signature can
only show as `...` (negative numbers, enum values, texts) is said in that text."""
import inspect
import re

import pytest

import _vantrel as vt


def public_names():
    for name in vt.__all__:
        obj = getattr(vt, name)
        yield name, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                # Methods only: enum values are instances of their class, fields are descriptors.
                if not attr.startswith("_") and callable(member) and not isinstance(member, obj):
                    yield f"{name}.{attr}", member


NAMES = dict(public_names())


def body(obj):
    """The docstring without the signature lines (CPython splits those off already)."""
    return (obj.__doc__ or "").strip()


def test_every_public_name_has_a_body_under_its_signature():
    missing = sorted(name for name, obj in NAMES.items() if not body(obj))
    assert missing == []


def test_no_body_repeats_the_signature_line():
    # A body that began with the signature would mean the "--" separator went missing.
    assert [n for n, obj in NAMES.items() if re.match(re.escape(n.split(".")[-1]) + r"\(", body(obj))] == []


ELLIPSIS_DEFAULTS = sorted(
    (name, param) for name, obj in NAMES.items() if getattr(obj, "__text_signature__", None)
    for param in re.findall(r"(\w+)=\.\.\.", obj.__text_signature__))


def test_the_signatures_hide_some_defaults():
    assert ("OrderRequest", "order_type") in ELLIPSIS_DEFAULTS and ("MertonParams", "jump_mean") in ELLIPSIS_DEFAULTS


@pytest.mark.parametrize("name, param", ELLIPSIS_DEFAULTS)
def test_a_default_shown_as_ellipsis_is_said_in_the_body(name, param):
    assert re.search(rf"\b{param}\b", body(NAMES[name])), f"{name}: the default of {param} is not said"
