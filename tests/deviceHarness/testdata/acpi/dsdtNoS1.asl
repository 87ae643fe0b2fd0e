// A differentiated system description table without an S1 sleep object.
DefinitionBlock ("", "DSDT", 2, "PELQAR", "HOSTINT", 0x00000001)
{
    Name (_S0, Package (0x04) { 0x00, 0x00, 0x00, 0x00 })
    Name (_S5, Package (0x04) { 0x05, 0x05, 0x00, 0x00 })
}
