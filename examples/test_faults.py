"""Faults of the board: what the firmware reports of them."""

import pytest

pytestmark = pytest.mark.tavrel_virtual("fault injection")


@pytest.mark.parametrize("miso, reads", [("miso=00", "0x00"), ("miso=ff", "0xFF")])
def test_stuck_miso_fails_the_spi_test(board, miso, reads):
    board.fault(miso)  # from reset: nothing has run yet
    assert board.expect("^chip version = (0x..)$", timeout=1.0)[1] == reads
    board.expect("^spi read/write test failed$", timeout=1.0)
    first = board.expect("^please check spi connect or your software\\.$", timeout=1.0)
    again = board.expect("^please check spi connect or your software\\.$", timeout=3.0)
    assert abs(again.time - first.time - 2.0) < 0.02
    board.expect_not("^lora init finish", within=2.0)


def test_chip_losing_power_stops_the_replies(board):
    board.expect("^lora send :hello$", timeout=5.0)
    board.fault("chip-off")
    # No transmission ends any more: the driver's transmit timeout reports it.
    board.expect("^lora send :world$", timeout=3.0)
    board.expect("^TxTimeout$", timeout=4.0)


@pytest.mark.tavrel(faults=["no-crystal"])
def test_crystal_that_never_starts_stops_the_firmware(board):
    board.run_until(1.0)
    assert board.stopped is not None and "Error_Handler" in board.stopped
    assert board.console == []
