// A differentiated system description table with an S1 sleep object at the
// root and a second "_S1" byte run (the device's _S1D) after it.
DefinitionBlock ("", "DSDT", 2, "PELQAR", "HOSTINT", 0x00000001)
{
    Name (_S0, Package (0x04) { 0x00, 0x00, 0x00, 0x00 })
    Name (_S1, Package (0x04) { 0x01, 0x01, 0x00, 0x00 })
    Name (_S5, Package (0x04) { 0x05, 0x05, 0x00, 0x00 })
    Device (\_SB.PCI0)
    {
        Name (_HID, EisaId ("PNP0A03"))
        Name (_S1D, 0x02)
    }
}
