import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def leg(size=10.0, price=0.5, market="m", exchange="paper"):
    return vt.Leg(market, "buy", size, price, exchange)


def test_leg_record():
    l = vt.Leg("m1", "buy", 12.345, 0.5)
    assert repr(l) == "Leg(market='m1', side='buy', size=12.35, price=0.5000)" and str(l) == repr(l)
    assert l.exchange == "paper"
    assert l.notional() == pytest.approx(6.1725)
    with pytest.raises(AttributeError):
        l.size = 1.0
    with pytest.raises(TypeError, match="argument 'size'"):
        vt.Leg("m1", "buy", "12", 0.5)
    assert vt.Leg.__text_signature__ == '(market_id, side, size, price, exchange="paper")'


@pytest.mark.parametrize(
    "legs,msg",
    [
        ([], "no legs provided"),
        ([leg()], ""),
        ([leg(0.0, 1.5)], "leg 0 has invalid size: 0"),
        ([leg(10.0, 1.5)], "leg 0 has invalid price: 1.5"),
        ([leg(10.0, 1.0)], "leg 0 has invalid price: 1"),
        ([leg(10.0, 0.5, "")], "leg 0 has empty market_id"),
        ([leg(), leg(), leg(-1.0)], "leg 2 has invalid size: -1"),
        ([leg(), leg(price=0.0)], "leg 1 has invalid price: 0"),
        ([leg(-0.0)], "leg 0 has invalid size: -0"),
        # non-finite values are refused
        ([leg(NAN)], "leg 0 has invalid size: NaN"),
        ([leg(INF)], "leg 0 has invalid size: inf"),
        ([leg(price=NAN)], "leg 0 has invalid price: NaN"),
        ([leg(price=-INF)], "leg 0 has invalid price: -inf"),
    ],
)
def test_validate_legs(legs, msg):
    assert vt.validate_legs(legs) == msg


def test_aggregate_leg_risk():
    assert vt.aggregate_leg_risk([leg(10, 0.5, exchange="paper"), leg(20, 0.25, exchange="kalshi")]) == (10.0, 5.0, 2)
    assert vt.aggregate_leg_risk([leg(10, 0.5), leg(20, 0.25)]) == (10.0, 5.0, 1)
    assert vt.aggregate_leg_risk([leg(-10, 0.5)]) == (-5.0, 0.0, 1)
    assert vt.aggregate_leg_risk([leg(exchange="Paper"), leg()])[2] == 2
    assert vt.aggregate_leg_risk(()) == (0.0, 0.0, 0)


@pytest.mark.parametrize("success", [False, True])
def test_build_mock_result(success):
    legs = [leg(10, 0.5, "m1"), leg(20, 0.25, "m2")]
    r = vt.build_mock_result(legs, vt.FillPolicy.BestEffort, success)
    assert [x.order_id for x in r.legs] == ["mock_0", "mock_1"]
    assert [x.leg_index for x in r.legs] == [0, 1]
    assert [x.market_id for x in r.legs] == ["m1", "m2"]
    assert all(x.error == "" for x in r.legs)
    assert (r.total_legs, r.total_notional, r.success, r.error, r.policy) == (2, 10.0, success, "", vt.FillPolicy.BestEffort)
    if success:
        assert all(x.status == vt.LegStatus.Filled for x in r.legs)
        assert [(x.filled_size, x.filled_price) for x in r.legs] == [(10.0, 0.5), (20.0, 0.25)]
        assert (r.total_filled, r.fill_rate()) == (2, 1.0)
        assert repr(r) == "MultiLegResult(policy=BestEffort, filled=2/2, success=true)"
        assert repr(r.legs[0]) == "LegResult(idx=0, market='m1', status=Filled, filled=10.00)"
    else:
        assert all(x.status == vt.LegStatus.Failed for x in r.legs)
        assert [(x.filled_size, x.filled_price) for x in r.legs] == [(0.0, 0.0), (0.0, 0.0)]
        assert (r.total_filled, r.fill_rate()) == (0, 0.0)
        assert repr(r) == "MultiLegResult(policy=BestEffort, filled=0/2, success=false)"


def test_mock_result_empty_and_copies():
    r = vt.build_mock_result([], vt.FillPolicy.AllOrNone, True)
    assert (r.total_legs, r.total_filled, r.total_notional, r.fill_rate(), r.legs) == (0, 0, 0.0, 0.0, [])
    r = vt.build_mock_result([leg()], vt.FillPolicy.DeltaNeutral, True)
    got = r.legs
    got.clear()
    assert len(r.legs) == 1


def test_conversion_errors():
    with pytest.raises(TypeError, match="argument 'legs'.*'Leg'"):
        vt.validate_legs([leg(), "x"])
    with pytest.raises(TypeError, match="argument 'legs'"):
        vt.validate_legs("abc")
    with pytest.raises(TypeError, match="argument 'policy'"):
        vt.build_mock_result([leg()], 1, True)
    with pytest.raises(TypeError, match="argument 'success'"):
        vt.build_mock_result([leg()], vt.FillPolicy.AllOrNone, 1)


def test_enums():
    assert int(vt.LegStatus.Failed) == 5
    assert vt.FillPolicy.DeltaNeutral == 2
    assert repr(vt.LegStatus.PartiallyFilled) == "LegStatus.PartiallyFilled"
    assert str(vt.FillPolicy.AllOrNone) == "FillPolicy.AllOrNone"
    assert hash(vt.LegStatus.Canceled) == hash(4)
    for cls in (vt.FillPolicy, vt.LegStatus, vt.LegResult, vt.MultiLegResult):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()


def test_registration_order():
    names = ["FillPolicy", "LegStatus", "Leg", "LegResult", "MultiLegResult", "validate_legs", "aggregate_leg_risk",
             "build_mock_result"]
    i = vt.__all__.index("FillPolicy")
    assert vt.__all__[i : i + len(names)] == names
