#!/usr/bin/env python3
"""The SVD check against faults put in: a moved bit, a wrong address, a wrong
offset in the firmware's definitions; a broken or incomplete SVD file; a
peripheral with too little to compare. The true pair passes.

usage: svd_check_test.py SVD HEADER
"""
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svd_check  # noqa: E402

SVD, HEADER = sys.argv[1], sys.argv[2]


class Agreement(unittest.TestCase):
    def setUp(self):
        self.peripherals = svd_check.load_svd(SVD)
        self.header = svd_check.load_header(HEADER)

    def test_the_true_pair_agrees_with_every_peripheral_compared(self):
        counts, failures = svd_check.compare(self.peripherals, self.header)
        self.assertEqual(failures, [])
        self.assertEqual(set(counts), set(svd_check.PREFIXES))
        for name, (_, minimum) in svd_check.PREFIXES.items():
            self.assertGreaterEqual(counts[name], minimum, name)

    def test_faults_in_the_definitions_are_named(self):
        cases = [
            ("SPI_CR1_SPE", 1 << 5, "SPI_CR1_SPE"),              # a bit moved
            ("RCC_CR_HSITRIM_Msk", 0xF << 3, "RCC_CR_HSITRIM_Msk"),  # a field too narrow
            ("RCC_CFGR_PLLMUL_Pos", 17, "RCC_CFGR_PLLMUL_Pos"),
            ("EXTI_PR", 0x40010418, "EXTI_PR"),                  # an address
            ("USART_CR1", 0x10, "USART_CR1"),                    # an offset
            ("SCB_AIRCR_PRIGROUP_Msk", 0x7 << 9, "SCB_AIRCR_PRIGROUP_Msk"),
            ("NVIC_BASE", 0xE000E000, "NVIC: base"),
        ]
        for name, value, named in cases:
            with self.subTest(name):
                header = dict(self.header)
                self.assertIn(name, header)
                header[name] = value
                _, failures = svd_check.compare(self.peripherals, header)
                self.assertTrue(any(named in f for f in failures), failures)

    def test_a_peripheral_with_too_little_compared_fails(self):
        header = {k: v for k, v in self.header.items() if not k.startswith("USART_")}
        counts, failures = svd_check.compare(self.peripherals, header)
        self.assertEqual(counts["USART1"], 0)
        self.assertTrue(any(f.startswith("USART1: only 0") for f in failures), failures)

    def test_a_peripheral_missing_from_the_svd_fails(self):
        peripherals = dict(self.peripherals)
        del peripherals["SCB"]
        _, failures = svd_check.compare(peripherals, self.header)
        self.assertIn("SCB: not in the SVD file", failures)


class Structure(unittest.TestCase):
    def mutated(self, change):
        tree = ET.parse(SVD)
        change(tree.getroot())
        handle, path = tempfile.mkstemp(suffix=".svd")
        os.close(handle)
        tree.write(path)
        self.addCleanup(os.remove, path)
        return path

    def test_broken_files_are_refused(self):
        def drop_base(root):
            p = root.find("./peripherals/peripheral")
            p.remove(p.find("baseAddress"))

        def overlap_fields(root):
            f = root.find(".//field")
            f.find("bitWidth").text = "33"

        def twin_offsets(root):
            regs = root.findall("./peripherals/peripheral/registers/register")
            regs[1].find("addressOffset").text = regs[0].find("addressOffset").text

        def no_width(root):
            root.remove(root.find("width"))

        for change in (drop_base, overlap_fields, twin_offsets, no_width):
            with self.subTest(change.__name__):
                with self.assertRaises(AssertionError):
                    svd_check.load_svd(self.mutated(change))

    def test_malformed_xml_is_refused(self):
        handle, path = tempfile.mkstemp(suffix=".svd")
        with os.fdopen(handle, "w") as f:
            f.write(open(SVD).read()[:-20])
        self.addCleanup(os.remove, path)
        with self.assertRaises(ET.ParseError):
            svd_check.load_svd(path)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
