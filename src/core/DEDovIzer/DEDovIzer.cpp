// placeholder translation unit until the first library class lands
