-- The installation script of the sample payload.
print("installing")
