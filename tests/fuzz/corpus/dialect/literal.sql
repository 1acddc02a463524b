Select Distinct Top 10 a, 'top 5' From T -- Top 3
