"""Two boards on one air, the second leaving reset 1 s after the first: each
hears what the other sends while it listens."""

import pytest


def test_two_boards_hear_each_other(make_boards):
    a, b = make_boards(2, stagger=1.0, spacing=10.0)
    hello = a.expect("^lora send :hello$", timeout=5.0)
    heard = b.expect("^RxDone,size=5,", timeout=1.0)
    assert heard.time > hello.time
    assert b.expect("^\\[", timeout=0.1).text == "[68] [65] [6C] [6C] [6F] "
    b.expect("^lora send :hello$", timeout=2.0)
    a.expect("^RxDone,size=5,", timeout=2.0)
    assert a.expect("^\\[", timeout=0.1).text == "[68] [65] [6C] [6C] [6F] "
    a.expect("^lora send :world$", timeout=2.0)
    b.expect("^RxDone,size=5,", timeout=1.0)
    assert b.expect("^\\[", timeout=0.1).text == "[77] [6F] [72] [6C] [64] "


def test_boards_out_of_range_hear_nothing(make_boards):
    a, b = make_boards(2, stagger=1.0, spacing=1e6)
    a.expect("^lora send :hello$", timeout=5.0)
    b.expect_not("^Rx", within=4.0)
