"""The firmware's test script: its steps, in order, one every 2 s."""

STEPS = ["lora send :hello", "lora send :world"] + ["lora waiting to receive"] * 5 + \
        ["lora sleep", "lora wake up", "lora tx continuous wave"]
PERIOD = 2.0


def test_steps_come_in_order_every_two_seconds(board):
    # The step timer is re-armed after the step's own work, so each period is
    # a little longer than 2 s; on a real board the times are the host's, when
    # the bytes came in, with its scheduling delays.
    tolerance = 0.01 if board.virtual else 0.1
    times = [board.expect("^" + step + "$", timeout=PERIOD + 2.5).time for step in STEPS]
    periods = [later - earlier for earlier, later in zip(times, times[1:])]
    for step, period in zip(STEPS[1:], periods):
        assert abs(period - PERIOD) < tolerance, f"{step!r} came {period:.4f} s after the last step"
    # The script ends with the carrier: no further step.
    board.expect_not("^lora ", within=PERIOD + 1.0)
